#!/usr/bin/python3
"""On a computer with many interfaces the headless host prints every address a
phone can reach, best first, each with a QR code that zbarimg reads back, and
none of the rest.

The test makes a network namespace of its own that looks like a laptop on two
LANs with a VPN and containers: a VPN tunnel holding the default route the
kernel takes, the Wi-Fi's default route under it, two more LANs without a
default route, Docker's and libvirt's bridges, a container's veth, and a wired
port without a cable. Only the three LANs may be printed: the default route's
first, then by interface name."""

import fcntl
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_host_code import check_code  # noqa: E402

MARK = "VORNA_MANY_INTERFACES"

# A veth whose far end is up has a carrier, as does a bridge without ports.
SETUP = [
    "ip link set lo up",
    # The Wi-Fi with its default route (a higher metric than the VPN's).
    "ip link add vorna0 type veth peer name vorna1",
    "ip addr add 10.77.0.1/24 dev vorna0",
    "ip link set vorna1 up", "ip link set vorna0 up",
    "ip route add default dev vorna0 metric 600",
    # Two more LANs: a USB Ethernet and a second Wi-Fi.
    "ip link add wlan1 type veth peer name wlan1p",
    "ip addr add 192.168.50.7/24 dev wlan1",
    "ip link set wlan1p up", "ip link set wlan1 up",
    "ip link add eth1 type veth peer name eth1p",
    "ip addr add 10.20.0.3/24 dev eth1",
    "ip link set eth1p up", "ip link set eth1 up",
    # A wired port with no cable: up, its far end down, so no carrier.
    "ip link add eth0 type veth peer name eth0p",
    "ip addr add 192.168.60.2/24 dev eth0",
    "ip link set eth0 up",
    # Container and VM networks.
    "ip link add docker0 type bridge", "ip addr add 172.17.0.1/16 dev docker0", "ip link set docker0 up",
    "ip link add br-5e0c81d2a4f3 type bridge", "ip addr add 172.18.0.1/16 dev br-5e0c81d2a4f3",
    "ip link set br-5e0c81d2a4f3 up",
    "ip link add virbr0 type bridge", "ip addr add 192.168.122.1/24 dev virbr0", "ip link set virbr0 up",
    "ip link add veth4d2a9e1 type veth peer name veth4d2a9e1p",
    "ip addr add 10.200.0.1/24 dev veth4d2a9e1",
    "ip link set veth4d2a9e1p up", "ip link set veth4d2a9e1 up",
]

EXPECTED = ["10.77.0.1", "10.20.0.3", "192.168.50.7"]


def open_vpn():
    """A tun interface named like no tunnel ("corp0"), running for as long as
    the returned file stays open, holding the default route the kernel takes:
    only its hardware type tells it apart from a LAN."""
    tun = os.open("/dev/net/tun", os.O_RDWR)
    TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x0001, 0x1000
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH22x", b"corp0", IFF_TUN | IFF_NO_PI))
    for command in ["ip addr add 10.8.0.6/24 dev corp0", "ip link set corp0 up",
                    "ip route add default dev corp0 metric 50"]:
        subprocess.run(command.split(), check=True)
    return tun


def main():
    if os.environ.get(MARK) != "1":
        if os.geteuid() != 0:
            raise SystemExit("the test makes a network namespace of its own and needs root")
        env = dict(os.environ, **{MARK: "1", "VORNA_PRIVATE_NET": "1"})
        os.execvpe("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)

    host, bundle = sys.argv[1], sys.argv[2]
    for command in SETUP:
        subprocess.run(command.split(), check=True)
    vpn = open_vpn()

    failures = []
    links = subprocess.run(["ip", "-br", "-4", "addr"], capture_output=True, text=True).stdout
    routes = subprocess.run(["ip", "route", "show", "default"], capture_output=True, text=True).stdout
    print(links + routes, end="")
    if not routes.startswith("default dev corp0 "):
        failures.append("the VPN does not hold the kernel's default route: %r" % routes)
    # The fixture itself: what must be ruled out by name or type has a
    # carrier, so that the running flag alone would let it through.
    carrier = {}
    for line in subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout.splitlines():
        name = line.split(": ")[1].split("@")[0]
        carrier[name] = "LOWER_UP" in line.split("<")[1].split(">")[0].split(",")
    for name in ["vorna0", "wlan1", "eth1", "docker0", "br-5e0c81d2a4f3", "virbr0", "veth4d2a9e1", "corp0"]:
        if not carrier.get(name):
            failures.append("%s has no carrier in the fixture" % name)
    if carrier.get("eth0", True):
        failures.append("eth0 has a carrier in the fixture")

    out = subprocess.run([host, "--plugin", bundle, "--seconds", "1"], capture_output=True, text=True,
                         timeout=40).stdout.splitlines()
    os.close(vpn)

    said = [l for l in out if l.startswith("Listen on your phone")]
    expected = ["Listen on your phone: http://%s:3000/listen" % EXPECTED[0]] + [
        "Listen on your phone (%d/%d): http://%s:3000/listen" % (n + 1, len(EXPECTED), a)
        for n, a in enumerate(EXPECTED) if n > 0]
    if said != expected:
        failures.append("expected %r, got %r" % (expected, said))
    else:
        for line in said:
            failures += check_code(out, out.index(line) + 1, line.split(": ", 1)[1])

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else "%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
