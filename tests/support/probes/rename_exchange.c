/* What a user who owns a directory root works in does to race it: exchanges two names in that
 * directory with renameat2(RENAME_EXCHANGE), as fast as it can, for a bounded time.
 *
 *   harbex_rename_exchange A B SECONDS
 *
 * Stops after an even number of exchanges, so that each name ends where it began, and prints
 * how many it made. Fails when the first exchange fails. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s A B SECONDS\n", argv[0]);
    return 2;
  }
  const double end = now() + atof(argv[3]);
  unsigned long swaps = 0;
  while (now() < end || swaps % 2 != 0) {
    if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
      perror("renameat2");
      if (swaps == 0) return 1;
      continue;
    }
    ++swaps;
  }
  printf("%lu\n", swaps);
  return 0;
}
