module nv/soak/qlfeed

go 1.19
