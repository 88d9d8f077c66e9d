module sniffer_peer

go 1.19
