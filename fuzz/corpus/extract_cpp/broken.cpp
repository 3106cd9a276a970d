template <class T> class X {
  X(X&&) noexcept;
  operator T*() &&;
