/*
 * Computes the length of a one-node linked list and prints the larger of it and the
 * zero-initialized static count.
 */
#include <stdio.h>
#include "list.h"
#define MAX(a, b) ((a) > (b) ? (a) : (b))

static int count;

struct node {
  int value;
  struct node *next;
};

typedef struct { int x, y; } point;

/* Follows next pointers until null, so a null list has length zero. */
static int length(const struct node *n) {
  int len = 0;
  for (; n; n = n->next) len++;
  return len;
}

int main(int argc, char **argv) {
  struct node n = {1, NULL};
  printf("%d\n", MAX(length(&n), count));
  return 0;
}
