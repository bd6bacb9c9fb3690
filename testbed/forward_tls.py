"""A throwaway CA and the certificates of the forwarding's two ends, made with openssl in a
folder of the caller's: ca.pem, host.key and host.pem (what the example's #forward: block
reads), collector.key and collector.pem (what the collector example reads; its name is the
loopback address the host connects to)."""
import os
import subprocess

COLLECTOR_ADDRESS = '127.0.0.1'


def _openssl(folder, *args):
    subprocess.run(['openssl'] + list(args), cwd=folder, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make(folder, host='zorva-host'):
    if not os.path.isdir(folder):
        os.makedirs(folder)
    key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
    _openssl(folder, 'req', '-x509', *key, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=zorva test CA')
    for name, subject, alt in (('host', host, 'DNS:' + host), ('collector', COLLECTOR_ADDRESS, 'IP:' + COLLECTOR_ADDRESS)):
        with open(os.path.join(folder, name + '.ext'), 'w') as f:
            f.write('subjectAltName=%s\n' % alt)
        _openssl(folder, 'req', *key, '-keyout', name + '.key', '-out', name + '.csr', '-subj', '/CN=' + subject)
        _openssl(folder, 'x509', '-req', '-in', name + '.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
                 '-out', name + '.pem', '-days', '2', '-extfile', name + '.ext')
    return folder
