// A host of the transport alone, run as a child process by the spool's
// end-to-end tests: for what needs a process of its own (a kill -9, two
// processes at once, the debug setting read at start).
//
//   qra_spool_host send COUNT TAG [LINGER_MS]
//       COUNT big-data documents, each tried up to three times at once as
//       the dealer does; prints "sent", waits LINGER_MS, ends.
//   qra_spool_host hits COUNT TAG
//       COUNT GA4 hits, one attempt each; prints "sent".
//   qra_spool_host drain WAIT_MS
//       a transport object (which starts the replay), then waits until the
//       spool folder (BREVANT_SPOOL_DIR) holds no entry (no regular file but
//       the temporary ones) or WAIT_MS passed; prints "drained" (exit 0) or
//       "left N" (exit 1).
//
// Settings come from the environment, as in any host; SPOOL_HOST_PRODUCT,
// when set, names the product the host reports for.
#include "exportcontrol.h"
#include "exportobj.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

int spoolEntries(const char *dir)
{
    DIR *d = dir ? opendir(dir) : nullptr;
    if (!d)
        return 0;
    int n = 0;
    while (const dirent *e = readdir(d)) {
        struct stat st;
        n += e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISREG(st.st_mode)
            ? 1
            : 0;
    }
    closedir(d);
    return n;
}

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    if (const char *product = std::getenv("SPOOL_HOST_PRODUCT"))
        BrevantSetProduct(product);
    ExportObj *obj = CreateExportObj();
    if (!obj)
        return 3;
    int status = 0;
    if (std::strcmp(argv[1], "send") == 0 && argc >= 4) {
        const int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i) {
            const std::string doc = std::string("{\"actions\":{\"event_category\":\"") + argv[3]
                + '-' + std::to_string(i) + "\"},\"product\":\"SpoolHost\"}";
            for (int attempt = 0; attempt < 3 && obj->sendBigData(doc.c_str()) != 0; ++attempt) { }
        }
        say("sent");
        if (argc >= 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
    } else if (std::strcmp(argv[1], "hits") == 0 && argc >= 4) {
        const int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i) {
            const std::string query = std::string("&tid=G-SPOOL&ep.zu_category=") + argv[3] + '-'
                + std::to_string(i) + "&en=Spool";
            obj->sendGa4Hit(query.c_str());
        }
        say("sent");
    } else if (std::strcmp(argv[1], "drain") == 0) {
        const auto until
            = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
        const char *dir = std::getenv("BREVANT_SPOOL_DIR");
        while (spoolEntries(dir) > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int left = spoolEntries(dir);
        if (left == 0) {
            say("drained");
        } else {
            std::printf("left %d\n", left);
            std::fflush(stdout);
            status = 1;
        }
    } else {
        status = 2;
    }
    DestroyExportObj(obj);
    return status;
}
