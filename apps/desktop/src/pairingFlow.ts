// One activation of the agent with a cloud account: start the device authorization, poll until the user
// approved or denied it in the browser, and say how it ended. Used by the pairing page and the pairing dialog.
import { ref, type Ref } from 'vue'
import { errorText, pollActivation, startDeviceAuthorization } from './api'

export type PairingPhase = 'starting' | 'waiting' | 'terminal'

export interface PairingFlow {
  phase: Ref<PairingPhase>
  userCode: Ref<string>
  verificationUri: Ref<string>
  verificationUriComplete: Ref<string | null>
  statusMessage: Ref<string>
  start: () => Promise<void>
  stop: () => void
}

export const SLOW_DOWN_STEP_SECS = 5

export function usePairingFlow(onPaired: () => void): PairingFlow {
  const phase = ref<PairingPhase>('starting')
  const userCode = ref('')
  const verificationUri = ref('')
  const verificationUriComplete = ref<string | null>(null)
  const statusMessage = ref('')
  let intervalSecs = 5
  let pollTimer: ReturnType<typeof setTimeout> | null = null
  // Bumped by every start and stop: an answer of an older generation arms nothing.
  let generation = 0

  function cancelTimer(): void {
    if (pollTimer !== null) {
      clearTimeout(pollTimer)
      pollTimer = null
    }
  }

  function stop(): void {
    cancelTimer()
    generation += 1
  }

  function arm(gen: number): void {
    cancelTimer()
    if (gen !== generation) return
    pollTimer = setTimeout(() => {
      pollTimer = null
      void pollOnce(gen)
    }, intervalSecs * 1000)
  }

  function terminal(message: string): void {
    phase.value = 'terminal'
    statusMessage.value = message
  }

  async function pollOnce(gen: number): Promise<void> {
    let answer
    try {
      answer = await pollActivation()
    } catch {
      arm(gen)
      return
    }
    if (gen !== generation) return
    switch (answer.status) {
      case 'pending':
        arm(gen)
        break
      case 'slow_down':
        intervalSecs += SLOW_DOWN_STEP_SECS
        arm(gen)
        break
      case 'approved':
        onPaired()
        break
      case 'denied':
        terminal('Die Aktivierung wurde abgelehnt.')
        break
      case 'expired':
        terminal('Der Aktivierungscode ist abgelaufen. Bitte erneut versuchen.')
        break
      case 'error':
        terminal(answer.message ? answer.message : 'Aktivierung fehlgeschlagen.')
        break
      default:
        // an answer the page does not know: keep waiting as for a failed poll
        arm(gen)
    }
  }

  async function start(): Promise<void> {
    stop()
    const gen = generation
    phase.value = 'starting'
    statusMessage.value = ''
    try {
      const auth = await startDeviceAuthorization()
      if (gen !== generation) return
      userCode.value = auth.user_code
      verificationUri.value = auth.verification_uri
      verificationUriComplete.value = auth.verification_uri_complete ?? null
      intervalSecs = Math.max(Number(auth.interval) || 0, 1)
      phase.value = 'waiting'
      arm(gen)
    } catch (err) {
      if (gen !== generation) return
      const fallback = 'Aktivierung konnte nicht gestartet werden.'
      terminal(errorText(err, fallback) || fallback)
    }
  }

  return { phase, userCode, verificationUri, verificationUriComplete, statusMessage, start, stop }
}
