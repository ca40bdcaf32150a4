#ifndef FILELIMIT_H
#define FILELIMIT_H

// How many files the process may hold open, and so how many devices can run at once: each
// running device holds its control connection, its data connection and its local files
// together: the firmware and the hash's own handle on it, or a capture, the folder it goes to
// and the watch's second handle on the data connection.
class FileLimit
{
public:
    static constexpr int descriptorsPerJob = 5;
    // Kept free for the event loop, the signal pipe, stdio and the libraries' own.
    static constexpr int reserve = 32;

    // Raises the soft limit on open files to the hard one; returns the soft limit then in
    // force (-1 when unknown, i.e. unlimited or unreadable).
    static long raise();
    // Files open in this process now (-1 when unknown).
    static int openNow();
    // The most jobs that fit under `limit` beside `open` files already open; at least 1.
    // `wanted` when the limit is unknown.
    static int jobsAllowed(int wanted, long limit, int open);
};

#endif // FILELIMIT_H
