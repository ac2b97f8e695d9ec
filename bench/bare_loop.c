/* The least a one-second power logger can do, as a yardstick for the service: wake once a second, read the
 * CPU counters of /proc/stat, and append one line to a file durably (write and fdatasync). Both files stay
 * open; nothing else happens.
 *   bare_loop FILE [SECONDS (default: until killed; -1)] [LOCKFILE]
 * With LOCKFILE it also does the kernel's share of what a store shared with other processes needs: it wakes
 * through poll on a timerfd (as a thread's message queue does), takes and gives back a file lock around the
 * append with the lock's state read and written in the lock file (owner and count, so that a crashed owner
 * shows), looks whether others wait, and checks the file's name still leads to the file it holds (stat).
 * The line is as long as one of the service's raw records (UTF-16, some 300 bytes). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bare_loop FILE [SECONDS]\n");
        return 2;
    }
    long seconds = argc > 2 ? strtol(argv[2], NULL, 10) : -1;
    const char* lockPath = argc > 3 ? argv[3] : NULL;
    int procStat = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    int out = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int lock = lockPath ? open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666) : -1;
    int timer = lockPath ? timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC) : -1;
    if (procStat < 0 || out < 0 || (lockPath && (lock < 0 || timer < 0))) {
        perror("bare_loop: open");
        return 1;
    }
    if (timer >= 0) {
        struct itimerspec every = {{1, 0}, {1, 0}};
        timerfd_settime(timer, 0, &every, NULL);
    }
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    unsigned long long lastBusy = 0, lastTotal = 0;
    uint32_t state[5] = {0x4D564B31u, 0, 0, 0, 0};
    const uint32_t self = (uint32_t)getpid();
    for (long i = 0; seconds < 0 || i < seconds; ++i) {
        if (timer >= 0) {
            struct pollfd p = {timer, POLLIN, 0};
            uint64_t ticks;
            while (poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            if (read(timer, &ticks, sizeof ticks) < 0 && errno != EAGAIN) return 1;
        } else {
            next.tv_sec += 1;
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
            }
        }
        char buf[1024];
        ssize_t n = pread(procStat, buf, sizeof buf - 1, 0);
        if (n < 4) continue;
        buf[n] = 0;
        unsigned long long f[8] = {0};
        sscanf(buf, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6],
               &f[7]);
        unsigned long long total = 0;
        for (int k = 0; k < 8; ++k) total += f[k];
        const unsigned long long busy = total - f[3] - f[4];
        const unsigned long long dt = total - lastTotal, db = busy - lastBusy;
        const unsigned share = dt ? (unsigned)(100 * db / dt) : 0;
        lastBusy = busy;
        lastTotal = total;
        time_t now = time(NULL);
        struct tm tm;
        localtime_r(&now, &tm);
        char line[160];
        int len = snprintf(line, sizeof line,
                           "%04d/%02d/%02d,%02d:%02d:%02d.000,1000,1,%u,0,1,100,0,0,\"Balanced\",%u,1,0,0,\"\",0,0,"
                           "\"\",0,0,0,\"someone\"\r\n",
                           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                           20000 + share * 450, share);
        /* As UTF-16LE, like the service's files. */
        char wide[2 * sizeof line];
        for (int k = 0; k < len; ++k) {
            wide[2 * k] = line[k];
            wide[2 * k + 1] = 0;
        }
        struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 1L << 30, .l_len = 1};
        if (lock >= 0) {
            struct stat named;
            if (fcntl(lock, F_OFD_SETLK, &fl) != 0 || pread(lock, state, sizeof state, 0) < 0) return 1;
            state[1] = 1;
            state[2] = self;
            state[4]++;
            if (pwrite(lock, state, sizeof state, 0) != sizeof state || stat(argv[1], &named) != 0) return 1;
        }
        if (write(out, wide, (size_t)(2 * len)) != 2 * len || fdatasync(out) != 0) {
            perror("bare_loop: append");
            return 1;
        }
        if (lock >= 0) {
            state[1] = state[2] = 0;
            if (pwrite(lock, state, sizeof state, 0) != sizeof state) return 1;
            struct flock waiters = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = (1L << 30) + 3, .l_len = 1};
            fl.l_type = F_UNLCK;
            if (fcntl(lock, F_OFD_GETLK, &waiters) != 0 || fcntl(lock, F_OFD_SETLK, &fl) != 0) return 1;
        }
    }
    return 0;
}
