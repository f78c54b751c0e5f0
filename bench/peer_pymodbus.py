"""The same round with pymodbus: the poll plan's blocks read with one
synchronous RTU client over one connection, as a user's script would.

usage: peer_pymodbus.py PORT BAUD ROUNDS PLAN_FILE
Prints one line per round: wall seconds, CPU seconds (this process).
"""
import sys
import time

from pymodbus.client import ModbusSerialClient


def main():
    port, baud, rounds, plan_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    with open(plan_file) as f:
        plan = [tuple(int(x) for x in line.split()) for line in f if line.strip()]
    client = ModbusSerialClient(port=port, baudrate=baud, bytesize=8, parity="N", stopbits=1,
                                timeout=1)
    if not client.connect():
        sys.exit("peer_pymodbus: cannot open " + port)
    for _ in range(rounds):
        wall, cpu = time.perf_counter(), time.process_time()
        for first, count in plan:
            reply = client.read_holding_registers(first, count, slave=1)
            if reply.isError() or len(reply.registers) != count:
                sys.exit("peer_pymodbus: block %d+%d: %s" % (first, count, reply))
        print("%.6f %.6f" % (time.perf_counter() - wall, time.process_time() - cpu))
    client.close()


main()
