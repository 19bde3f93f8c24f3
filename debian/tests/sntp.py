"""What the package's tests need of SNTP: a synchronised server's answer to a request."""
import struct

NTP_1970 = 2208988800  # seconds from 1900 to 1970
SERVED = 2208988800  # 2040-01-01 00:00:00 UTC, after the 32-bit limit of 2038


def answer(request, seconds=SERVED):
    """A stratum-2 server's answer to this request, with the transmit time `seconds` (since 1970)
    and the request's transmit timestamp as its originate timestamp."""
    transmit = struct.pack(">II", (seconds + NTP_1970) % 2**32, 0)
    return (bytes([0x1C, 2, 0, 0]) + bytes(8) + b"TEST" + bytes(8) + request[40:48] + bytes(8) +
            transmit)
