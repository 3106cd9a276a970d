module kestrum/bench/extraction/go_defs

go 1.19
