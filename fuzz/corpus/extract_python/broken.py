class A(:
  def f(self
@d
