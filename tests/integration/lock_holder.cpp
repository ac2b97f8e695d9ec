// Holds byte locks on files the way any local user could, for tests that run it as another user.
//
//   lock_holder SECONDS OFFSETS FILE...
//
// OFFSETS is a comma-separated list of byte offsets. Each FILE is opened for reading and writing
// (reading only when writing is refused; created, mode 0666, when missing and its folder allows it)
// and an open-file-description lock is taken on each offset without waiting: exclusive on a file open
// for writing, shared otherwise. A lock that cannot be taken is skipped. Prints "held N" (the number of
// locks taken) and sleeps SECONDS, or until killed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: lock_holder SECONDS OFFSETS FILE...\n");
        return 2;
    }
    const unsigned seconds = unsigned(std::strtoul(argv[1], nullptr, 10));
    std::vector<off_t> offsets;
    const std::string list = argv[2];
    for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        offsets.push_back(off_t(std::stoll(list.substr(at, comma - at))));
        at = comma + 1;
    }
    int held = 0;
    for (int i = 3; i < argc; ++i) {
        bool writable = true;
        int fd = ::open(argv[i], O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd < 0) {
            writable = false;
            fd = ::open(argv[i], O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        }
        if (fd < 0) continue;
        ::fchmod(fd, 0666);
        for (off_t off : offsets) {
            struct flock fl;
            std::memset(&fl, 0, sizeof fl);
            fl.l_type = writable ? F_WRLCK : F_RDLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = off;
            fl.l_len = 1;
            if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) ++held;
        }
        // The descriptor stays open: closing it would drop its locks.
    }
    std::printf("held %d\n", held);
    std::fflush(stdout);
    ::sleep(seconds);
    return 0;
}
