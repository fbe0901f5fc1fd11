/* The smallest host: connects to a platform, prints what arrives for a few
 * seconds, and leaves. Written in C to show that the header works from C. */
#include <stdio.h>
#include <stdlib.h>

#include "SDK4200Client.h"

static void SDK4200_STDCALL on_message(const char* text, int length) {
  printf("%.*s\n", length, text);
  fflush(stdout);
}

#if defined(_WIN32)
#include <windows.h>
static void sleep_ms(unsigned ms) { Sleep(ms); }
#else
#include <time.h>
static void sleep_ms(unsigned ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}
#endif

int main(int argc, char** argv) {
  const char* ip = argc > 1 ? argv[1] : "127.0.0.1";
  int port = argc > 2 ? atoi(argv[2]) : 4200;
  int seconds = argc > 3 ? atoi(argv[3]) : 3;
  if (!vexa_pax4200_client_init(on_message, 0)) {
    fprintf(stderr, "init failed\n");
    return 1;
  }
  if (!vexa_pax4200_client_connect(ip, port, 3)) {
    fprintf(stderr, "cannot connect to %s:%d\n", ip, port);
    vexa_pax4200_client_uninit();
    return 1;
  }
  sleep_ms((unsigned)seconds * 1000u);
  vexa_pax4200_client_disconnect();
  vexa_pax4200_client_uninit();
  return 0;
}
