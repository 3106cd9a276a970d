module kestrum.local/records

go 1.19
