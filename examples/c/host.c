/* A minimal C host: connects to a platform, prints every message for a few
 * seconds, and says how many alarms arrived.
 *
 *   c_host [HOST [PORT [SECONDS]]]      (default 127.0.0.1 4200 5)
 *
 * Exit status 0 when at least one alarm arrived. The library's texts are
 * GBK; where the terminal takes UTF-8 (a UTF-8 locale, or the UTF-8 code
 * page of a Windows console) they are printed as UTF-8, elsewhere as
 * delivered. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* nanosleep, iconv, nl_langinfo */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "SDK4200Client.h"

#if defined(_WIN32)
#include <windows.h>
static void sleep_seconds(int s) { Sleep((DWORD)s * 1000u); }

static int output_takes_utf8(void) { return GetConsoleOutputCP() == CP_UTF8; }

/* GBK is code page 936; through UTF-16 to UTF-8. */
static void print_as_utf8(const char* text, int length) {
  int wide_length = MultiByteToWideChar(936, 0, text, length, NULL, 0);
  wchar_t* wide = malloc(sizeof(wchar_t) * (size_t)(wide_length + 1));
  char* utf8 = NULL;
  int utf8_length = 0;
  if (wide && wide_length > 0) {
    MultiByteToWideChar(936, 0, text, length, wide, wide_length);
    utf8_length = WideCharToMultiByte(CP_UTF8, 0, wide, wide_length, NULL, 0, NULL, NULL);
    utf8 = malloc((size_t)utf8_length + 1);
  }
  if (utf8 && utf8_length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide, wide_length, utf8, utf8_length, NULL, NULL);
    printf("%.*s\n", utf8_length, utf8);
  } else {
    printf("%.*s\n", length, text);
  }
  free(utf8);
  free(wide);
}
#else
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <time.h>
static void sleep_seconds(int s) {
  struct timespec ts = {s, 0};
  nanosleep(&ts, NULL);
}

static int output_takes_utf8(void) {
  setlocale(LC_CTYPE, "");
  return strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

/* Each GBK character takes at most 3 bytes in UTF-8; a byte that is no GBK
 * becomes U+FFFD. */
static void print_as_utf8(const char* text, int length) {
  static const char replacement[] = "\xEF\xBF\xBD";
  iconv_t cd = iconv_open("UTF-8", "GBK");
  char* utf8 = malloc((size_t)length * 3 + 1);
  char* in = (char*)text;
  size_t in_left = (size_t)length;
  char* out = utf8;
  size_t out_left = (size_t)length * 3;
  if (cd == (iconv_t)-1 || !utf8) {
    printf("%.*s\n", length, text);
  } else {
    while (in_left > 0 && iconv(cd, &in, &in_left, &out, &out_left) == (size_t)-1) {
      /* A bad or cut-off byte: one replacement character for it, and on. */
      if (out_left < 3) break;
      memcpy(out, replacement, 3);
      out += 3;
      out_left -= 3;
      ++in;
      --in_left;
    }
    printf("%.*s\n", (int)(out - utf8), utf8);
  }
  free(utf8);
  if (cd != (iconv_t)-1) iconv_close(cd);
}
#endif

/* Set once before init, read on the library's threads. */
static int g_utf8 = 0;

/* Written only inside the callback. Deliveries never overlap, and none
 * comes after uninit has returned, so main reads it safely after uninit. */
static int g_alarms = 0;

/* Runs on the library's threads. The text is valid only during the call:
 * print it or copy it here, never keep the pointer. */
static void SDK4200_STDCALL on_message(const char* text, int length) {
  if (g_utf8)
    print_as_utf8(text, length);
  else
    printf("%.*s\n", length, text);
  fflush(stdout);
  if (strstr(text, "\"message\":\"alarm\"") != NULL || strstr(text, "<message>alarm</message>") != NULL)
    ++g_alarms;
}

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  int port = argc > 2 ? atoi(argv[2]) : 4200;
  int seconds = argc > 3 ? atoi(argv[3]) : 5;

  g_utf8 = output_takes_utf8();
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
