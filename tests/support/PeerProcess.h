/*
 * Starts a program with its stdin and stdout on two pipes and exchanges newline-ended text with
 * it. Output is gathered in one buffer that outlives each call, and both readLine() and waitFor()
 * take their lines from it, so a line is handed out once and in order. The destructor kills the
 * child and then closes the pipes.
 */
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

/** A child process spoken to line by line over its stdin and stdout. */
class PeerProcess
{
public:
    explicit PeerProcess (const std::vector<std::string>& args)
    {
        int in[2], out[2];

        if (pipe (in) != 0 || pipe (out) != 0)
            return;

        pid = fork();

        if (pid == 0)
        {
            dup2 (in[0], 0);
            dup2 (out[1], 1);
            ::close (in[1]);
            ::close (out[0]);
            std::vector<char*> argv;

            for (auto& a : args)
                argv.push_back (const_cast<char*> (a.c_str()));

            argv.push_back (nullptr);
            execv (argv[0], argv.data());
            /* Reached only when execv fails; _exit keeps the forked copy from running the parent's
               exit handlers or flushing its stdio buffers. */
            _exit (127);
        }

        ::close (in[0]);
        ::close (out[1]);
        toChild = in[1];
        fromChild = out[0];
    }

    ~PeerProcess()
    {
        kill();

        if (toChild >= 0) ::close (toChild);
        if (fromChild >= 0) ::close (fromChild);
    }

    bool send (const std::string& line)
    {
        const auto text = line + "\n";
        return write (toChild, text.data(), text.size()) == (ssize_t) text.size();
    }

    /** The next line, or empty after the time-out or at the end of output. */
    std::string readLine (int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            /* Looked up before the deadline is checked, so a line already buffered is returned
               even with a time-out of 0. */
            const auto nl = buffer.find ('\n');

            if (nl != std::string::npos)
            {
                auto line = buffer.substr (0, nl);
                buffer.erase (0, nl + 1);
                return line;
            }

            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now()).count();

            if (left <= 0)
                return {};

            pollfd p { fromChild, POLLIN, 0 };

            if (poll (&p, 1, (int) left) <= 0)
                continue;

            char chunk[65536];
            const auto n = read (fromChild, chunk, sizeof (chunk));

            if (n <= 0)
                return {};

            /* A chunk may end mid-line: after "a\nb" this call returns "a" and "b" waits for its
               newline. */
            buffer.append (chunk, (size_t) n);
        }
    }

    /** Reads lines until one contains the text; returns it, or empty. */
    std::string waitFor (const std::string& text, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        while (std::chrono::steady_clock::now() < end)
        {
            /* All lines share one deadline: if the first takes 300 of 1000 ms, the next gets 700.
               Lines that don't match are dropped. */
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now()).count();
            auto line = readLine ((int) left);

            if (line.find (text) != std::string::npos)
                return line;
        }

        return {};
    }

    void kill()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
            /* Makes a second call, such as the destructor's, do nothing rather than signal a
               reaped pid. */
            pid = -1;
        }
    }

    pid_t pid = -1;

private:
    int toChild = -1, fromChild = -1;
    std::string buffer;
};
