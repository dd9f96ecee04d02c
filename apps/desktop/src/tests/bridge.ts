// A scripted stand-in for the window's bridge: records every call and answers from a table of handlers.
import { vi } from 'vitest'

export type Handler = (args: Record<string, unknown>) => unknown

export function installBridge(handlers: Record<string, Handler> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = []
  const invoke = vi.fn((cmd: string, args: object) => {
    calls.push({ cmd, args: args as Record<string, unknown> })
    const h = handlers[cmd]
    if (!h) return Promise.resolve(null)
    try {
      const v = h(args as Record<string, unknown>)
      return v instanceof Promise ? v : Promise.resolve(v)
    } catch (e) {
      return Promise.reject(e)
    }
  })
  // The commands of each together() call, as the window's bridge would send them in one message.
  const batches: string[][] = []
  function together<T>(fn: () => T): T {
    const from = calls.length
    try {
      return fn()
    } finally {
      batches.push(calls.slice(from).map((c) => c.cmd))
    }
  }
  window.vcBridge = { invoke, together }
  const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length
  return { calls, invoke, handlers, count, batches }
}

// Lets every settled promise's handlers run.
export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve()
}
