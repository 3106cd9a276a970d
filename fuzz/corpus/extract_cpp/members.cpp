/*
 * Defines an anonymous-namespace struct's member out of line, plus a lambda and a final class.
 */
namespace {
struct A { void f(); };
}
void A::f() { ::g(); this->h<int>(); (*p)(); }
auto l = [](int x) { return x; };
class B final : public A { B(); ~B(); B& operator=(const B&) = delete; };
