"""End to end: no client takes, changes or holds what is another's. Victims
connect from 127.0.0.1, intruders from other loopback addresses."""
import unittest

from harness import (FAILED, OK, SETTUNER_A, Rig, Viewer, control_line, live_table, wait_until)

INTRUDER = "127.0.0.2"


def pid_list(first, count):
    return ",".join(str(p) for p in range(first, first + count))


class PidSets(unittest.TestCase):
    """Each control connection changes only its own PIDs; the device's filter is the
    union of the receiver's and the clients' (the victim's: 257 of the receiver's
    line, 258 of its own)."""

    def test_an_intruder_changes_no_pid_of_the_victim(self):
        cases = [
            # finding, intruder's commands on connections (address, [(command, reply)])
            ("DELPID of the victim's PIDs", [
                (INTRUDER, [("DELPID 256,257,258", OK), ("DELPID 258", OK)]),
            ]),
            ("ADDPID filling the table", [
                (INTRUDER, [("ADDPID " + pid_list(600, 16), FAILED),    # over its share
                            ("ADDPID " + pid_list(600, 8), OK)]),
                (INTRUDER, [("ADDPID 700", FAILED)]),                  # the address's share is spent
                ("127.0.0.3", [("ADDPID " + pid_list(710, 8), FAILED)]),  # the table is full
            ]),
        ]
        for name, conns in cases:
            with self.subTest(name):
                rig = Rig(self, live_table())
                victim = Viewer(rig, "pair")
                self.assertEqual(control_line(victim.partner, "ADDPID 258"), OK)
                base = len(rig.dmx_log())
                for n, (source, commands) in enumerate(conns):
                    c = rig.control("intruder%d" % n, SETTUNER_A, source=source)
                    for cmd, reply in commands:
                        self.assertEqual(control_line(c, cmd), reply, cmd)
                removed = [l for l in rig.dmx_log()[base:] if l.startswith("REMOVE_PID")]
                self.assertEqual(removed, [])
                # The victim's own pair keeps working: its commands and its stream.
                self.assertEqual(control_line(victim.partner, "ADDPID 259"), OK)
                self.assertEqual(rig.dmx_log()[-1], "ADD_PID dev=demux0 pid=259")
                self.assertEqual(control_line(victim.partner, "DELPID 258"), OK)
                self.assertEqual(rig.dmx_log()[-1], "REMOVE_PID dev=demux0 pid=258")
                size = victim.size()
                wait_until(lambda: victim.size() > size + 100000, what="the victim's stream goes on")
                rig.srv.kill()


if __name__ == "__main__":
    unittest.main()
