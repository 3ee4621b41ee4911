#!/usr/bin/python3
"""An independent Modbus/TCP Security device for the tests: the TLS server of pymodbus
(Debian's python3-pymodbus 3.0) on 127.0.0.1:PORT for unit 1, holding registers
0 .. 9 holding 100 .. 109, with the device's certificate CERT and key KEY, requiring a
client certificate that chains to CA. VERSIONS is "modern" (TLS 1.2 and 1.3) or
"tls1.1" (TLS 1.1 only, as an outdated device).

The socket (MBAP) framer is given to the server: pymodbus's own TLS framer of this
version leaves out the MBAP header, while Modbus/TCP Security carries the Modbus/TCP
frame unchanged inside TLS.

Usage: pymodbus_tls_peer.py PORT CERT KEY CA VERSIONS
"""
import asyncio
import ssl
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncTlsServer
from pymodbus.transaction import ModbusSocketFramer


def tls_context(cert, key, ca, versions):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.load_verify_locations(ca)
    context.verify_mode = ssl.CERT_REQUIRED
    if versions == "tls1.1":
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    else:
        context.minimum_version = ssl.TLSVersion.TLSv1_2
    return context


async def main():
    port = int(sys.argv[1])
    cert, key, ca, versions = sys.argv[2:6]
    registers = ModbusSequentialDataBlock(0, list(range(100, 110)))
    store = ModbusSlaveContext(hr=registers, zero_mode=True)
    context = ModbusServerContext(slaves={1: store}, single=False)
    await StartAsyncTlsServer(context=context, address=("127.0.0.1", port),
                              sslctx=tls_context(cert, key, ca, versions),
                              framer=ModbusSocketFramer)


if __name__ == "__main__":
    asyncio.run(main())
