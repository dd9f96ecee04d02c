// The one update action of the page (download or restart) and its shared flags.
import { ref } from 'vue'
import { checkForUpdateNow, restartApp, updateSafeToInstall } from '../api'
import type { UpdateState } from '../types'
import { updateStatus } from './useUpdateStatus'

const busy = ref(false)
const restartAsk = ref(false)
const restarting = ref(false)

export function updateActionLabel(state: UpdateState | null | undefined, isBusy: boolean): string | null {
  if (state === 'available') return isBusy ? 'Wird geladen …' : 'Herunterladen'
  if (state === 'ready') return 'Jetzt neu starten'
  return null
}

async function download(): Promise<void> {
  busy.value = true
  try {
    const answer = await checkForUpdateNow(true)
    if (answer !== null) updateStatus.value = answer
  } catch {
    // the updater records its failure; the next poll shows it
  } finally {
    busy.value = false
  }
}

function restartNow(): void {
  restarting.value = true
  void restartApp().catch(() => {})
}

async function askRestart(): Promise<void> {
  let safe: boolean
  try {
    safe = (await updateSafeToInstall()) === true
  } catch {
    safe = false
  }
  if (safe) restartNow()
  else restartAsk.value = true
}

async function runAction(): Promise<void> {
  const state = updateStatus.value?.state
  if (state === 'available') await download()
  else if (state === 'ready') await askRestart()
}

export function useUpdateAction() {
  return { busy, restartAsk, restarting, download, askRestart, restartNow, runAction }
}
