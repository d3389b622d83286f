// The executable of the stand-in Desktop bundle for launch tests: a real program (so the kernel
// reports it as the process's executable) that waits until it is told to stop.
#include <signal.h>
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
