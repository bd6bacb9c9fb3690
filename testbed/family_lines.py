"""One sample line of each system and security log family, keyed by its message type."""
LINES = {
    'pam': 'Dec 12 08:00:01 host sshd[812]: pam_tally2(sshd:auth): user alice (1001) tally 4, deny 3',
    'oom': 'kernel: [ 9120.551] Out of memory: Killed process 4242 (stress-ng) total-vm:1048576kB, '
           'anon-rss:524288kB, file-rss:0kB, shmem-rss:0kB, UID:1000 pgtables:1200kB oom_score_adj:0',
    'digsig': 'kernel: [   12.345] DIGSIG: ERROR: unsigned file: path=/opt/my tool/run uid=1000 gid=1001',
    'safepolicy': 'zorva-usb-control[311]: script=zorva-usb-control status=enabled user=alice',
    'dpkg': '2024-12-12 05:06:07 install vim:amd64 <none> 2:9.1.0016-1',
    'printing': 'localhost - - [12/Dec/2024:10:00:00 -0500] "POST /printers/Office HTTP/1.1" 200 1024 '
                'Create-Job successful-ok',
    'network': 'NetworkManager[612]: <info>  [1733990401.4601] dhcp4 (eth0):   address 192.168.1.10',
    'ovs': 'ovs|00042|zorva|INFO|OVS configuration changed|CMD: ovs-vsctl set bridge br0 '
           'other_config:zorva_mac_level=3',
}
