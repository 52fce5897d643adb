#!/usr/bin/python3
"""One TURN allocation over UDP with a long-term credential, for the tests.

    turn_allocate.py HOST PORT USERNAME CREDENTIAL

Uses aioice's TURN client (python3-aioice, which aiortc brings). Prints one
line and exits:

  {"type":"allocate","allocated":true,"relayed":[ADDR,PORT]}      status 0
  {"type":"allocate","allocated":false,"code":C,"reason":R,"error":E}  status 1

C and R are the server's STUN error code and reason (401 "Unauthorized"
for a credential it does not take), null when there was no answer.
"""

import asyncio
import json
import sys

from aioice import stun, turn


async def allocate(host, port, username, credential):
    try:
        transport, _ = await asyncio.wait_for(
            turn.create_turn_endpoint(asyncio.DatagramProtocol, (host, port),
                                      username, credential, lifetime=60),
            timeout=15)
    except stun.TransactionFailed as e:
        code, reason = e.response.attributes.get("ERROR-CODE", (None, None))
        return {"allocated": False, "code": code, "reason": reason, "error": str(e)}
    except (stun.TransactionError, asyncio.TimeoutError, OSError) as e:
        return {"allocated": False, "code": None, "reason": None, "error": str(e) or type(e).__name__}
    relayed = list(transport.get_extra_info("sockname"))
    transport.close()
    return {"allocated": True, "relayed": relayed}


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    host, port, username, credential = sys.argv[1:]
    result = asyncio.run(allocate(host, int(port), username, credential))
    print(json.dumps({"type": "allocate", **result}), flush=True)
    return 0 if result["allocated"] else 1


if __name__ == "__main__":
    sys.exit(main())
