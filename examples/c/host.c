/* A minimal C host: connects to a platform, prints every message for a few
 * seconds, and says how many alarms arrived.
 *
 *   c_host [HOST [PORT [SECONDS]]]      (default 127.0.0.1 4200 5)
 *
 * Exit status 0 when at least one alarm arrived. The messages are printed
 * as delivered, so their Chinese texts are GBK bytes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "SDK4200Client.h"

#if defined(_WIN32)
#include <windows.h>
static void sleep_seconds(int s) { Sleep((DWORD)s * 1000u); }
#else
#include <time.h>
static void sleep_seconds(int s) {
  struct timespec ts = {s, 0};
  nanosleep(&ts, NULL);
}
#endif

/* Written only inside the callback. Deliveries never overlap, and none
 * comes after uninit has returned, so main reads it safely after uninit. */
static int g_alarms = 0;

/* Runs on the library's threads. The text is valid only during the call:
 * print it or copy it here, never keep the pointer. */
static void SDK4200_STDCALL on_message(const char* text, int length) {
  printf("%.*s\n", length, text);
  fflush(stdout);
  if (strstr(text, "\"message\":\"alarm\"") != NULL || strstr(text, "<message>alarm</message>") != NULL)
    ++g_alarms;
}

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  int port = argc > 2 ? atoi(argv[2]) : 4200;
  int seconds = argc > 3 ? atoi(argv[3]) : 5;

  if (!vexa_pax4200_client_init(on_message, 0)) {
    fprintf(stderr, "c_host: init refused\n");
    return 1;
  }
  if (!vexa_pax4200_client_connect(host, port, 3)) {
    fprintf(stderr, "c_host: cannot connect to %s:%d\n", host, port);
    vexa_pax4200_client_uninit();
    return 1;
  }
  sleep_seconds(seconds);
  vexa_pax4200_client_disconnect();
  vexa_pax4200_client_uninit();

  printf("c_host: %d alarms\n", g_alarms);
  return g_alarms > 0 ? 0 : 1;
}
