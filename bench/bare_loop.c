/* The least a one-second power logger can do, as a yardstick for the service: wake once a second, read the
 * CPU counters of /proc/stat, and append one line to a file durably (write and fdatasync). Both files stay
 * open; nothing else happens.
 *   bare_loop FILE [SECONDS (default: until killed)]
 * The line is as long as one of the service's raw records (UTF-16, some 300 bytes). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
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
    int stat = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    int out = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (stat < 0 || out < 0) {
        perror("bare_loop: open");
        return 1;
    }
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    unsigned long long lastBusy = 0, lastTotal = 0;
    for (long i = 0; seconds < 0 || i < seconds; ++i) {
        next.tv_sec += 1;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
        char buf[1024];
        ssize_t n = pread(stat, buf, sizeof buf - 1, 0);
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
        if (write(out, wide, (size_t)(2 * len)) != 2 * len || fdatasync(out) != 0) {
            perror("bare_loop: append");
            return 1;
        }
    }
    return 0;
}
