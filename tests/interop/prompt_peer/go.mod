module kestrum.local/prompt_peer

go 1.19

require kestrum.local/records v0.0.0

replace kestrum.local/records => ../records
