// Routes of the page (hash history: the window serves embedded files, nothing rewrites paths) and the guard
// that keeps an unpaired agent on the pairing page; the about pages (the menu's "Über …") are open to it too.
import { createRouter, createWebHashHistory, type RouteRecordRaw, type Router } from 'vue-router'
import { ensureLoaded } from './composables/useLinkStatus'
import OverviewPage from './pages/OverviewPage.vue'
import PairingPage from './pages/PairingPage.vue'

// The start and pairing pages come with the frame; the others are loaded when the first of them is shown, which
// keeps the script that the first paint waits for small.
type LaterPages = typeof import('./pages/later')
const later = (name: keyof LaterPages) => () => import('./pages/later').then((m) => m[name])
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'status', component: OverviewPage },
  { path: '/jobs', name: 'jobs', component: later('JobsPage') },
  { path: '/results', name: 'results', component: later('ResultsPage') },
  { path: '/devices', name: 'devices', component: later('DevicesPage') },
  { path: '/accounts', name: 'accounts', component: later('AccountsPage') },
  {
    path: '/settings',
    component: later('SettingsLayout'),
    redirect: { name: 'settings-general' },
    children: [
      { path: 'general', name: 'settings-general', component: later('GeneralSettings') },
      { path: 'lab', name: 'settings-lab', component: later('LabSettings') },
      { path: 'retention', name: 'settings-retention', component: later('RetentionSettings') },
      { path: 'diagnostics', name: 'settings-diagnostics', component: later('DiagnosticsSettings') },
      { path: 'danger', name: 'settings-danger', component: later('DangerSettings') },
    ],
  },
  {
    path: '/about',
    component: later('AboutPage'),
    meta: { unpaired: true },
    redirect: { name: 'about-general' },
    children: [
      { path: 'general', name: 'about-general', component: later('AboutGeneral') },
      { path: 'libraries', name: 'about-libraries', component: later('AboutLibraries') },
    ],
  },
  { path: '/pairing', name: 'pairing', component: PairingPage, meta: { withoutNav: true } },
]

export function createAppRouter(): Router {
  const router = createRouter({ history: createWebHashHistory(), routes })
  router.beforeEach(async (to) => {
    const status = await ensureLoaded()
    const paired = status?.paired === true
    if (!paired && to.name !== 'pairing' && to.meta.unpaired !== true) return { name: 'pairing' }
    if (paired && to.name === 'pairing') return { name: 'status' }
    return true
  })
  return router
}
