// The seconds a page's relative times count from: the page sets it on each poll, its time rows read it.
import type { InjectionKey, Ref } from 'vue'

export const TIME_NOW: InjectionKey<Readonly<Ref<number>>> = Symbol('time-now')
