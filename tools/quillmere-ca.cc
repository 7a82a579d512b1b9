// Makes the installation's own CA and the keys of the HTTPS engine in a data
// directory, when they are missing:
//
//   quillmere-ca -b DATA_DIR
//
// Files that are there are never replaced. A new CA's common name names the
// router (its host name) and the day it was made. Exit status 0 when all
// three files are there afterwards, 1 otherwise.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "common/settings.h"
#include "https/ca_files.h"

namespace {

constexpr const char PROGRAM[] = "quillmere-ca";

void usage(FILE *to) {
  fprintf(to,
          "usage: %s -b DATA_DIR\n"
          "  makes DATA_DIR/certs/ca.crt, DATA_DIR/private/ca.key.pem and\n"
          "  DATA_DIR/private/base.key.pem when they are missing\n",
          PROGRAM);
}

}  // namespace

int main(int argc, char **argv) {
  const char *data_path = nullptr;
  int option;
  while ((option = getopt(argc, argv, "b:h")) != -1) {
    switch (option) {
      case 'b':
        data_path = optarg;
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 1;
    }
  }
  if (data_path == nullptr || data_path[0] == '\0' || optind != argc) {
    usage(stderr);
    return 1;
  }
  std::string messages;
  // A new CA is named after this router and the day it was made.
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const std::string common_name = ca_common_name(host, static_cast<long long>(time(nullptr)));
  const int rc = ca_files_make(data_path, QM_KEY_PASS, common_name, &messages);
  for (size_t at = 0; at < messages.size();) {
    const size_t end = messages.find('\n', at);
    fprintf(rc < 0 ? stderr : stdout, "%s: %s\n", PROGRAM, messages.substr(at, end - at).c_str());
    at = end == std::string::npos ? messages.size() : end + 1;
  }
  if (rc == CA_FILES_PRESENT) printf("%s: %s already holds its CA and keys\n", PROGRAM, data_path);
  return rc < 0 ? 1 : 0;
}
