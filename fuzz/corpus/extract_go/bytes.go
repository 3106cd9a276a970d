package ÿ
func â€‹() {}
