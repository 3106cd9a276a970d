/* Declares functions returning a char pointer and a function pointer, makes chained calls, and
   defines an attribute-prefixed function. */
char *f(void);
int (*g(int))(int) { return 0; }
void h() { f(); g(1)(2); }
__attribute__((unused)) static inline int k(int a) { return a; }
