package main
type (
	A struct{ B }
	B = int
)
func (a A) M() {}
func (*A) N() { a.M(); x.y.z() }
