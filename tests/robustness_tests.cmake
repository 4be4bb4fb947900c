# Handlers that reenter the manager, reports after close, foreign threads, stalled hosts.
