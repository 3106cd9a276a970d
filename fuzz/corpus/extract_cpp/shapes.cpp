/*
 * Defines an abstract Shape and a Circle whose area is pi times the squared radius. main
 * value-initializes a Circle, so r is zero and main returns 0.
 */
#include <memory>
#include <string>

namespace geo {
namespace detail {
inline double square(double v) { return v * v; }
}

class Shape {
public:
  virtual ~Shape() = default;
  virtual double area() const = 0;
};

struct Circle : Shape {
  double r;
  double area() const override { return 3.14159 * detail::square(r); }
};

template <typename T> T twice(T v) { return v + v; }

double Shape::area() const { return 0; }
Circle::operator bool() const { return r > 0; }
}

int main() {
  auto c = std::make_unique<geo::Circle>();
  return int(geo::twice(c->area()));
}
