"""End to end: no client takes, changes or holds what is another's. Victims
connect from 127.0.0.1, intruders from other loopback addresses."""
import unittest

from harness import (FAILED, OK, SETTUNER_A, STREAM_HEADER, Rig, Viewer, control_line,
                     is_injected_pat, live_table, pat_packet, recv_exactly, recv_until_closed,
                     service_pids, table_line, ts_cc, ts_pid, wait_until, whole_packets)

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


# What SETTUNER builds for the second live service, REF_B.
SETTUNER_B = "SETTUNER 1 0 0 1 0 0 0 0 0 0 0 11"


class Pairing(unittest.TestCase):
    """A pair is its address's and id's: a connection parked under the victim's id
    by another host neither takes the victim's pair nor keeps it from pairing."""

    def test_an_id_parked_by_another_host(self):
        cases = [
            # finding, the port the intruder parks a connection on, then its commands
            ("parked stream connection", "stream", []),
            ("parked control connection", "control", [SETTUNER_B, "ADDPID 513"]),
        ]
        id_ = "f00d"  # the one id every client of the old library used
        for name, port, commands in cases:
            with self.subTest(name):
                rig = Rig(self, live_table())
                if port == "stream":
                    parked = rig.connect(rig.srv.stream_port, source=INTRUDER)
                    parked.sendall(b"SETID %s\r\n" % id_.encode())
                    self.assertEqual(recv_exactly(parked, len(STREAM_HEADER)), STREAM_HEADER)
                else:
                    parked = rig.control(id_, source=INTRUDER)
                ctrl = rig.control(id_, SETTUNER_A)
                stream = rig.stream_channel(id_)
                self.assertEqual(control_line(ctrl, "ADDPID 257"), OK)
                watched = rig.reader(stream)
                for cmd in commands:
                    self.assertEqual(control_line(parked, cmd), OK, cmd)
                wait_until(lambda: watched.size() > 200000, what="the victim's stream")
                pids = service_pids(whole_packets(watched.data()))
                self.assertEqual(pids, {0, 0x100, 0x101}, "the victim's service only")
                if port == "stream":
                    parked.settimeout(0.2)
                    with self.assertRaises(OSError, msg="the parked connection gets nothing"):
                        parked.recv(1)
                rig.srv.kill()

    def test_an_id_held_within_one_address_is_refused(self):
        cases = [
            # port, what a SETID that takes the id gets, what the refused one gets
            ("control", OK, FAILED),
            ("stream", STREAM_HEADER, b""),
        ]
        for port, taken, refused in cases:
            with self.subTest(port):
                rig = Rig(self, "")
                number = rig.srv.control_port if port == "control" else rig.srv.stream_port
                for source, answer in ((None, taken), (None, refused), (INTRUDER, taken)):
                    c = rig.connect(number, source=source)
                    c.sendall(b"SETID dup\r\n")
                    got = recv_exactly(c, len(answer)) if answer else recv_until_closed(c)
                    self.assertEqual(got, answer, source or "127.0.0.1")
                rig.srv.wait_out(r"id dup is held already, refused\n")
                rig.srv.kill()

class NumericReferences(unittest.TestCase):
    """The numeric form ?ref=SID,FREQ,X&...,PMT is keyed by its numbers: a request
    with other numbers gets a slot of its own, and nobody changes a first viewer's
    PAT."""

    def test_another_sid_neither_joins_nor_changes_the_pat(self):
        rig = Rig(self, table_line("", "+0:101:v\n", "gen@4000"), pat_repeat=None)
        viewer = lambda ref, sid, pmt: Viewer(rig, "rtsp", ref, sid=sid, pmt=pmt, data_pid=0x101)
        pats = lambda v: [p for p in v.packets() if is_injected_pat(p)]
        first = viewer("100,11778,0&x,256", 100, 256)
        wait_until(lambda: len(pats(first)) >= 7, what="the first viewer's PAT burst")
        second = viewer("999,11778,0&x,999", 999, 999)
        wait_until(lambda: len(pats(second)) >= 7, what="the second viewer's PAT burst")
        seen = len(pats(first))
        wait_until(lambda: len(pats(first)) >= seen + 3, what="the first viewer's later PATs")
        for v in (first, second):
            for p in pats(v):
                self.assertEqual(p, pat_packet(ts_cc(p), v.sid, v.pmt), v)
        self.assertEqual(rig.recv.requests(), ["stream ", "stream "], "a slot each")
        # The same four numbers share the first slot.
        third = viewer("100,11778,0&y,256", 100, 256)
        wait_until(lambda: len(pats(third)) >= 7, what="the third viewer's PAT burst")
        self.assertEqual(len(rig.recv.requests()), 2)

if __name__ == "__main__":
    unittest.main()
