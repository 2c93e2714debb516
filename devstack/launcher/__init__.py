"""The launcher behind devstack/stack: starts, stops and checks the local stack.

Every daemon is started and stopped by `procs`, every readiness check goes through
`wait`; configuration reaches the daemons as JSON or config files written from data."""
