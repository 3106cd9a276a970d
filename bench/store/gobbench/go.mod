module kestrum.local/gobbench

go 1.19

require kestrum.local/records v0.0.0

replace kestrum.local/records => ../../../tests/interop/records
