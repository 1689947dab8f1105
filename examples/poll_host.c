/* A host with a poll loop of its own, as a GUI or a server has: EXCHANGES exchanges at
 * once over BROKERS brokers (20 over 4 unless given), on one thread, each broker taking its
 * share one exchange after another. A 10 ms tick stands for the host's other work: the loop
 * reports the longest any turn of it took, which stays short because no call of the kit's
 * event-loop form blocks (how short is the machine's to say).
 *
 *   poll_host REQUEST_FILE BROKER [EXCHANGES BROKERS]
 *
 * Exits 0 when every exchange was answered, else 1. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <ostrel/host.h>

enum { kMostBrokers = 64, kTickMs = 10, kTimeoutMs = 60000 };

/* One broker and the exchange it runs; the buffers live as long as the exchange. */
struct slot {
  ostrel_broker* broker;
  int to_begin;
  int running;
  unsigned char answer_bytes[OSTREL_ANSWER_SIZE];
  char status_bytes[256];
  ostrel_buffer answer;
  ostrel_buffer status_line;
};

static long long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Begins the slot's next exchange; 0 when the kit refused it. */
static int begun(struct slot* slot, const unsigned char* request, size_t length) {
  ostrel_reason reason;
  slot->answer.bytes = slot->answer_bytes;
  slot->answer.capacity = sizeof slot->answer_bytes;
  slot->status_line.bytes = slot->status_bytes;
  slot->status_line.capacity = sizeof slot->status_bytes;
  reason = ostrel_begin(slot->broker, request, length, kTimeoutMs, &slot->answer,
                        &slot->status_line);
  if (reason != OSTREL_OK) {
    fprintf(stderr, "poll_host: %s\n", ostrel_reason_text(reason));
    return 0;
  }
  slot->to_begin--;
  slot->running = 1;
  return 1;
}

int main(int argc, char** argv) {
  static struct slot slots[kMostBrokers];
  unsigned char request[OSTREL_LONG_REQUEST_SIZE + 1];
  struct pollfd watched[kMostBrokers];
  int exchanges = 20, brokers = 4, answered = 0, failed = 0, running = 0, i;
  long long last_turn, longest_turn = 0;
  ostrel_reason reason;
  size_t length;
  FILE* file;

  if (argc != 3 && argc != 5) {
    fprintf(stderr, "usage: poll_host REQUEST_FILE BROKER [EXCHANGES BROKERS]\n");
    return 64;
  }
  if (argc == 5) {
    exchanges = atoi(argv[3]);
    brokers = atoi(argv[4]);
  }
  if (exchanges < 1 || brokers < 1 || brokers > kMostBrokers) return 64;
  if ((file = fopen(argv[1], "rb")) == NULL) {
    perror(argv[1]);
    return 66;
  }
  length = fread(request, 1, sizeof request, file);
  fclose(file);

  for (i = 0; i < brokers; i++) {
    slots[i].to_begin = exchanges / brokers + (i < exchanges % brokers);
    slots[i].broker = ostrel_start(argv[2], &reason);
    if (slots[i].broker == NULL) {
      fprintf(stderr, "poll_host: %s\n", ostrel_reason_text(reason));
      return 1;
    }
    if (slots[i].to_begin > 0 && begun(&slots[i], request, length)) running++;
  }

  last_turn = now_ms();
  while (running > 0) {
    int wait_ms = kTickMs;
    long long turn;
    for (i = 0; i < brokers; i++) {
      /* A negative descriptor is one poll leaves out. */
      watched[i].fd = slots[i].running ? ostrel_descriptor(slots[i].broker) : -1;
      watched[i].events = POLLIN;
      watched[i].revents = 0;
      if (slots[i].running) {
        int left = ostrel_time_left(slots[i].broker);
        if (left >= 0 && left < wait_ms) wait_ms = left;
      }
    }
    if (poll(watched, (nfds_t)brokers, wait_ms) < 0 && errno != EINTR) {
      perror("poll");
      return 1;
    }
    for (i = 0; i < brokers; i++) {
      int exit_status = -1;
      if (!slots[i].running) continue;
      if (watched[i].revents == 0 && ostrel_time_left(slots[i].broker) != 0) continue;
      reason = ostrel_proceed(slots[i].broker, &exit_status);
      if (reason == OSTREL_IN_PROGRESS) continue;
      slots[i].running = 0;
      running--;
      if (reason == OSTREL_OK && exit_status == OSTREL_RELAY_ANSWERED &&
          slots[i].answer.length == OSTREL_ANSWER_SIZE) {
        answered++;
      } else {
        failed++;
        fprintf(stderr, "poll_host: broker %d: %s, exit status %d\n", i,
                ostrel_reason_text(reason), exit_status);
      }
      if (slots[i].to_begin > 0 && begun(&slots[i], request, length)) running++;
    }
    /* The host's own work would run here, once per turn. */
    turn = now_ms();
    if (turn - last_turn > longest_turn) longest_turn = turn - last_turn;
    last_turn = turn;
  }

  for (i = 0; i < brokers; i++) ostrel_end(slots[i].broker);
  printf("%d of %d answered over %d brokers; longest turn %lld ms\n", answered, exchanges,
         brokers, longest_turn);
  return answered == exchanges && failed == 0 ? 0 : 1;
}
