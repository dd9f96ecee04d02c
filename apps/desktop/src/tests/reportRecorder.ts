// A stand-in for the report service: the real browser client, with a transport that records every envelope it
// would send instead of sending it.
import type { BrowserOptions } from '@sentry/vue'

export interface Item {
  type: string
  payload: Record<string, unknown>
}

export const envelopes: Item[][] = []

function parse(body: string | Uint8Array): Item[] {
  const text = typeof body === 'string' ? body : new TextDecoder().decode(body)
  const lines = text.split('\n').filter((l) => l.length > 0)
  const items: Item[] = []
  for (let i = 1; i + 1 < lines.length; i += 2) {
    items.push({ type: (JSON.parse(lines[i]) as { type: string }).type, payload: JSON.parse(lines[i + 1]) })
  }
  return items
}

export function items(type: string): Record<string, unknown>[] {
  return envelopes.flat().filter((i) => i.type === type).map((i) => i.payload)
}

export function exceptionValues(): string[] {
  return items('event').map((e) => {
    const values = (e.exception as { values: { value: string }[] }).values
    return values[values.length - 1].value
  })
}

// For vi.mock('@sentry/vue', recordingSentry): `init` gets the recording transport.
export async function recordingSentry(importOriginal: () => Promise<typeof import('@sentry/vue')>) {
  const real = await importOriginal()
  return {
    ...real,
    init: (options: BrowserOptions) =>
      real.init({
        ...options,
        transport: (transportOptions) =>
          real.createTransport(transportOptions, (request) => {
            envelopes.push(parse(request.body))
            return Promise.resolve({ statusCode: 200 })
          }),
      }),
  }
}
