// Preloaded into llama-server by a test that needs the server in its loading state: every
// opening of the file named by KESTRUM_HOLD_MODEL waits until the file named by
// KESTRUM_HOLD_UNTIL exists. llama-server listens before it opens its model, so until the test
// makes that file the server is up and answers 503 "Loading model", at any machine speed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void holdModel(const char* path) {
  const char* model = getenv("KESTRUM_HOLD_MODEL");
  const char* until = getenv("KESTRUM_HOLD_UNTIL");
  if (model == NULL || until == NULL || path == NULL || strcmp(path, model) != 0) return;
  const struct timespec pause = {0, 10 * 1000 * 1000};
  while (access(until, F_OK) != 0)
    nanosleep(&pause, NULL);
}

typedef FILE* (*OpenFile)(const char*, const char*);

FILE* fopen(const char* path, const char* mode) {
  static OpenFile real = NULL;
  if (real == NULL) real = (OpenFile)dlsym(RTLD_NEXT, "fopen");
  holdModel(path);
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  static OpenFile real = NULL;
  if (real == NULL) real = (OpenFile)dlsym(RTLD_NEXT, "fopen64");
  holdModel(path);
  return real(path, mode);
}
