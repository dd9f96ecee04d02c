import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import PairingBody from '../components/PairingBody.vue'
import { usePairingFlow } from '../pairingFlow'
import { flush, installBridge } from './bridge'

const auth = (interval: number, complete: string | null = 'https://v/aktivieren?code=AB') => ({
  user_code: 'AB-CD', verification_uri: 'https://v/aktivieren', verification_uri_complete: complete, expires_in: 900, interval,
})

// Answers poll_activation from a list, one per call; an entry that is a string rejects with it.
function script(interval: number, answers: (object | string)[]) {
  const queue = [...answers]
  return installBridge({
    start_device_authorization: () => auth(interval),
    poll_activation: () => {
      const a = queue.shift() ?? { status: 'pending' }
      return typeof a === 'string' ? Promise.reject(a) : a
    },
  })
}

// Advances fake time by `ms` and lets the answers of the polls it triggered be handled.
async function tick(ms: number) {
  await vi.advanceTimersByTimeAsync(ms)
  await flush()
}

describe('pairing flow', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('an interval of 0 polls every second', async () => {
    const bridge = script(0, [])
    const flow = usePairingFlow(() => {})
    await flow.start()
    expect(flow.phase.value).toBe('waiting')
    await tick(999)
    expect(bridge.count('poll_activation')).toBe(0)
    await tick(1)
    expect(bridge.count('poll_activation')).toBe(1)
    await tick(1000)
    expect(bridge.count('poll_activation')).toBe(2)
    flow.stop()
  })

  it('three slow_down answers put the fourth poll 20 s after the third; a restart returns to the server interval', async () => {
    const bridge = script(5, [{ status: 'slow_down' }, { status: 'slow_down' }, { status: 'slow_down' }])
    const flow = usePairingFlow(() => {})
    await flow.start()
    await tick(5000) // 1st poll -> 10 s
    await tick(10000) // 2nd -> 15 s
    await tick(15000) // 3rd -> 20 s
    expect(bridge.count('poll_activation')).toBe(3)
    await tick(19999)
    expect(bridge.count('poll_activation')).toBe(3)
    await tick(1)
    expect(bridge.count('poll_activation')).toBe(4)

    await flow.start()
    const before = bridge.count('poll_activation')
    await tick(5000)
    expect(bridge.count('poll_activation')).toBe(before + 1)
    flow.stop()
  })

  it('approval calls onPaired once and polls no more', async () => {
    const bridge = script(1, [{ status: 'pending' }, { status: 'approved' }])
    const paired = vi.fn()
    const flow = usePairingFlow(paired)
    await flow.start()
    await tick(1000)
    await tick(1000)
    expect(paired).toHaveBeenCalledTimes(1)
    await tick(60000)
    expect(bridge.count('poll_activation')).toBe(2)
    expect(flow.phase.value).toBe('waiting')
  })

  const terminal: [string, object, string][] = [
    ['denied', { status: 'denied' }, 'Die Aktivierung wurde abgelehnt.'],
    ['expired', { status: 'expired' }, 'Der Aktivierungscode ist abgelaufen. Bitte erneut versuchen.'],
    ['error with text', { status: 'error', message: 'Schlüsselbund gesperrt' }, 'Schlüsselbund gesperrt'],
    ['error without text', { status: 'error', message: '' }, 'Aktivierung fehlgeschlagen.'],
  ]
  it.each(terminal)('%s ends the flow with its text', async (_n, answer, text) => {
    const bridge = script(1, [answer])
    const flow = usePairingFlow(() => {})
    await flow.start()
    await tick(1000)
    expect(flow.phase.value).toBe('terminal')
    expect(flow.statusMessage.value).toBe(text)
    await tick(10000)
    expect(bridge.count('poll_activation')).toBe(1)
  })

  it('a rejected poll changes nothing and polls again after the same interval', async () => {
    const bridge = script(2, ['Kein aktiver Aktivierungsvorgang'])
    const flow = usePairingFlow(() => {})
    await flow.start()
    await tick(2000)
    expect(flow.phase.value).toBe('waiting')
    expect(flow.userCode.value).toBe('AB-CD')
    await tick(1999)
    expect(bridge.count('poll_activation')).toBe(1)
    await tick(1)
    expect(bridge.count('poll_activation')).toBe(2)
    flow.stop()
  })

  it('stop while a poll is in flight arms no further poll', async () => {
    let answer: (v: unknown) => void = () => {}
    const bridge = installBridge({
      start_device_authorization: () => auth(1),
      poll_activation: () => new Promise((r) => (answer = r)),
    })
    const flow = usePairingFlow(() => {})
    await flow.start()
    await tick(1000)
    expect(bridge.count('poll_activation')).toBe(1)
    flow.stop()
    answer({ status: 'pending' })
    await tick(60000)
    expect(bridge.count('poll_activation')).toBe(1)
  })

  it.each([
    ['the core text', 'Aktivierung konnte nicht gestartet werden: Zeitüberschreitung', 'Aktivierung konnte nicht gestartet werden: Zeitüberschreitung'],
    ['the fallback without a text', { code: 1 }, 'Aktivierung konnte nicht gestartet werden.'],
  ])('a failed start shows %s', async (_n, rejection, text) => {
    installBridge({ start_device_authorization: () => Promise.reject(rejection) })
    const flow = usePairingFlow(() => {})
    await flow.start()
    expect(flow.phase.value).toBe('terminal')
    expect(flow.statusMessage.value).toBe(text)
  })

  it('a missing complete address is null', async () => {
    installBridge({ start_device_authorization: () => ({ ...auth(5), verification_uri_complete: undefined }) })
    const flow = usePairingFlow(() => {})
    await flow.start()
    expect(flow.verificationUriComplete.value).toBeNull()
    flow.stop()
  })
})

describe('pairing page message', () => {
  // The address in a failure breaks at its slashes: the message keeps its words whole.
  it('offers a break after each slash of the address and nowhere inside a word', () => {
    const message =
      'Aktivierung konnte nicht gestartet werden: Verbindung fehlgeschlagen: Server nicht gefunden: connect.vartel.de ' +
      '(Ziel: https://connect.vartel.de/api/oauth/v2/device_authorization)'
    const w = mount(PairingBody, {
      props: { phase: 'terminal', userCode: '', verificationUri: '', verificationUriComplete: null, statusMessage: message },
    })
    const banner = w.find('.status-error')
    expect(banner.text()).toBe(message)
    // The text before each break, as the banner's nodes stand.
    const pieces: string[] = []
    let run = ''
    for (const node of banner.element.childNodes) {
      if (node.nodeName === 'WBR') {
        pieces.push(run.replace(/^.*\s/, ''))
        run = ''
      } else run += node.textContent ?? ''
    }
    expect(pieces.slice(-7)).toEqual(['https:/', '/', 'connect.vartel.de/', 'api/', 'oauth/', 'v2/', 'device_authorization)'])
    w.unmount()
  })
})
