/* A host of the instance interface (sdk4200.h) that pulls its events from
 * its own loop: one client per platform given on the command line.
 *
 *   pull_host SECONDS HOST PORT [HOST PORT ...]
 *
 * Prints each event as "NAME KIND TEXT" with the text in UTF-8, then one
 * summary line. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "sdk4200.h"

#define MAX_PLATFORMS 8

static const char* kindName(int kind) {
  switch (kind) {
    case SDK4200_EVENT_LINK_UP: return "link-up";
    case SDK4200_EVENT_LINK_DOWN: return "link-down";
    case SDK4200_EVENT_CONNECT_FAILED: return "connect-failed";
    case SDK4200_EVENT_ALARM: return "alarm";
    case SDK4200_EVENT_MACHINE_STATUS: return "machine";
    case SDK4200_EVENT_DICTIONARY_ENTRY: return "cidinfo";
    case SDK4200_EVENT_ANSWER: return "answer";
    case SDK4200_EVENT_REFUSAL: return "refusal";
    default: return "?";
  }
}

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 2) % 2 != 0 || (argc - 2) / 2 > MAX_PLATFORMS) {
    fprintf(stderr, "usage: pull_host SECONDS HOST PORT [HOST PORT ...]\n");
    return 2;
  }
  int seconds = atoi(argv[1]);
  int count = (argc - 2) / 2;
  sdk4200_client* clients[MAX_PLATFORMS] = {0};
  char names[MAX_PLATFORMS][16];
  long events = 0;
  int status = 0;

  for (int i = 0; i < count; ++i) {
    sdk4200_options options;
    sdk4200_options_init(&options); /* the pull form: no on_event */
    snprintf(names[i], sizeof names[i], "platform-%d", i + 1);
    options.name = names[i];
    options.auto_reconnect = 1;
    int rc = sdk4200_open(&options, &clients[i]);
    if (rc == SDK4200_OK) rc = sdk4200_connect(clients[i], argv[2 + 2 * i], atoi(argv[3 + 2 * i]), 3000);
    if (rc != SDK4200_OK) {
      fprintf(stderr, "%s: %s\n", names[i], sdk4200_strerror(rc));
      status = 1;
    }
  }

  time_t end = time(NULL) + seconds;
  while (status == 0 && time(NULL) < end) {
    for (int i = 0; i < count; ++i) {
      sdk4200_event batch[64];
      /* Short waits, since one thread serves every client here; a host
       * with a thread per client would wait longer. */
      int n = sdk4200_next_events(clients[i], batch, 64, 50);
      for (int k = 0; k < n; ++k) {
        const sdk4200_event* e = &batch[k];
        printf("%s %s %s%s%s\n", names[i], kindName(e->kind), e->text_utf8, e->reason ? " reason=" : "",
               e->reason ? e->reason : "");
        ++events;
      }
    }
  }
  for (int i = 0; i < count; ++i) sdk4200_close(clients[i]);
  printf("events: %ld from %d platform(s), interface %d.%d\n", events, count, sdk4200_version() >> 16,
         (sdk4200_version() >> 8) & 0xFF);
  return status;
}
