#!/usr/bin/python3
"""A second Modbus TCP device for the tests, independent of the project's simulator:
the server of pymodbus (Debian's python3-pymodbus 3.0) on 127.0.0.1:PORT for unit 1,
with holding registers 0 .. COUNT - 1 (a read beyond them is refused with exception 2,
as pymodbus answers it) and register 0 counting up every PERIOD milliseconds. With
FRAMING "rtu" it speaks RTU frames (CRC, no header) over the TCP connection, as a
serial gateway passes them through.

Usage: pymodbus_peer.py PORT COUNT PERIOD [tcp|rtu]
"""
import asyncio
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer


async def count_up(context, period_ms):
    while True:
        await asyncio.sleep(period_ms / 1000)
        value = context[1].getValues(3, 0, 1)[0]
        context[1].setValues(3, 0, [(value + 1) & 0xFFFF])


async def main():
    port, count, period_ms = (int(arg) for arg in sys.argv[1:4])
    rtu = len(sys.argv) > 4 and sys.argv[4] == "rtu"
    registers = ModbusSequentialDataBlock(0, [0] * count)
    store = ModbusSlaveContext(hr=registers, zero_mode=True)
    context = ModbusServerContext(slaves={1: store}, single=False)
    counter = asyncio.create_task(count_up(context, period_ms))
    await StartAsyncTcpServer(context=context, address=("127.0.0.1", port),
                              framer=ModbusRtuFramer if rtu else ModbusSocketFramer)
    counter.cancel()


if __name__ == "__main__":
    asyncio.run(main())
