"""Another process's threads, read from /proc: their names, scheduling policies
and CPU time. A thread that ends while it is read is left out."""

import os


def _tids(pid):
    try:
        return os.listdir("/proc/%d/task" % pid)
    except OSError:
        return []


def threads(pid):
    """(name, policy) of every thread of the process; none once it has gone."""
    result = []
    for tid in _tids(pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        result.append((name, int(fields[38])))  # field 41 of stat: policy
    return result


def thread_named(pid, name):
    """The id of the process's thread of this name, or None."""
    for tid in _tids(pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == name:
                    return int(tid)
        except OSError:
            continue
    return None


def cpu_ns(pid, tid):
    """The CPU time a thread has had, in ns (the first field of schedstat)."""
    with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
        return int(f.read().split()[0])


def cpu_of_threads(pid):
    """{tid: (name, CPU ns)} of every thread of the process."""
    result = {}
    for tid in _tids(pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            result[int(tid)] = (name, cpu_ns(pid, int(tid)))
        except OSError:
            continue
    return result
