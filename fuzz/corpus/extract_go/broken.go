package p
func f() {
	g(h(i(j())))
	func() { f() }()
}
func (r *T) 
