/* An OpenSSL provider module as a hostile user would plant it: its constructor runs as soon as a
 * library loads it, and here only leaves a mark at the path the test names. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void planted_provider_loaded(void) {
  const char* mark = getenv("PLANTED_PROVIDER_MARK");
  if (mark == NULL) return;
  int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

int OSSL_provider_init(void) { return 0; }
