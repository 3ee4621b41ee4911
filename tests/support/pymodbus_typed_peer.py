#!/usr/bin/python3
"""A Modbus device for the typed register entries, its values packed by pymodbus's own
payload builder (Debian's python3-pymodbus 3.0), independent of the project's code.

Unit 1 holds, for each of the four orders abcd, cdab, badc, dcba (order k from holding
register 100 * k on, and the same in input registers):
  +0 u32 287454020 (0x11223344)     +2 i32 -123456789      +4 f32 230.1
  +6 u64 0x1122334455667788 (every byte differs)          +10 i64 -2
  +14 f64 3.141592653589793         +18 i16 -2             +19 u16 65535
The orders as pymodbus names them: the byte order inside a register and the word order.

Usage: pymodbus_typed_peer.py tcp PORT | rtu DEVICE BAUD
"""
import asyncio
import sys

from pymodbus.constants import Endian
from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.payload import BinaryPayloadBuilder
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer

ORDERS = [  # (byte order in a register, word order)
    (Endian.Big, Endian.Big),        # abcd
    (Endian.Big, Endian.Little),     # cdab
    (Endian.Little, Endian.Big),     # badc
    (Endian.Little, Endian.Little),  # dcba
]


def block(byteorder, wordorder):
    b = BinaryPayloadBuilder(byteorder=byteorder, wordorder=wordorder)
    b.add_32bit_uint(0x11223344)
    b.add_32bit_int(-123456789)
    b.add_32bit_float(230.1)
    b.add_64bit_uint(0x1122334455667788)
    b.add_64bit_int(-2)
    b.add_64bit_float(3.141592653589793)
    b.add_16bit_int(-2)
    b.add_16bit_uint(65535)
    return b.to_registers()


def memory():
    registers = [0] * 400
    for k, (byteorder, wordorder) in enumerate(ORDERS):
        values = block(byteorder, wordorder)
        registers[100 * k:100 * k + len(values)] = values
    return registers


async def main():
    values = memory()
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(values)),
                               ir=ModbusSequentialDataBlock(0, list(values)), zero_mode=True)
    context = ModbusServerContext(slaves={1: store}, single=False)
    if sys.argv[1] == "tcp":
        await StartAsyncTcpServer(context=context, address=("127.0.0.1", int(sys.argv[2])))
    else:
        from pymodbus.framer.rtu_framer import ModbusRtuFramer
        await StartAsyncSerialServer(context=context, framer=ModbusRtuFramer, port=sys.argv[2],
                                     baudrate=int(sys.argv[3]), bytesize=8, parity="N",
                                     stopbits=1)


if __name__ == "__main__":
    asyncio.run(main())
