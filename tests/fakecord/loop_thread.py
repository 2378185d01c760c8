"""An asyncio loop served on a daemon thread, for the fakes' servers.

The test thread calls `_start_loop` with a coroutine function that binds the
listeners; it returns once they listen (or raises what setup raised). `stop`
ends the loop and runs the owner's `_teardown` coroutine on that thread.
"""

import asyncio
import threading


class LoopThread:
    _loop = None
    _thread = None

    def _start_loop(self, setup, name):
        ready = threading.Event()
        err = []

        def run():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            try:
                self._loop.run_until_complete(setup())
            except Exception as e:  # surfaced to the starting thread
                err.append(e)
                ready.set()
                return
            ready.set()
            self._loop.run_forever()
            self._loop.run_until_complete(self._teardown())
            self._loop.close()

        self._thread = threading.Thread(target=run, name=name, daemon=True)
        self._thread.start()
        ready.wait(15)
        if err:
            raise err[0]
        return self

    def stop(self):
        if self._loop and self._thread:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
            self._thread = None
