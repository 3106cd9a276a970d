int f( {
#if X
}
#endif
struct { int a; } s = {
