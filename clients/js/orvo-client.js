// A bank page's client of the OrvoTokenManager signing agent: no dependencies, an ES module.
//
//   import { OrvoClient, OrvoError } from "./orvo-client.js";
//   const agent = new OrvoClient();
//   try {
//     const cms = await agent.sign("Payment order No 19");
//   } catch (error) {
//     if (error instanceof OrvoError) show(error.userMessage);
//   }
//
// It finds the agent by asking its version, trying the browser extension first (no loopback
// request, no permission prompt), then the WebSocket, then HTTP; every call has a time-out and may be
// given up (its `signal`, or close()), which withdraws it from the agent; every
// documented error of every transport goes through one table (`errorTable`) to one OrvoError
// subclass whose `userMessage` can be shown as it is; an answer it cannot read is an
// InvalidReplyError, never a success. Types: orvo-client.d.ts beside this file.

export const extensionChannel = "orvo-token-manager";

// The largest message the agent takes (its WebSocket cap, less room for the framing the extension
// adds). A larger one is refused here, before it is sent.
export const maxMessageBytes = 16 * 1024 * 1024 - 4096;

// Room in a message for what goes beside the document (the function, the flags, a thumbprint).
const messageRoom = 1024;
// The largest text a message carries (its UTF-8 bytes), and the largest file: Base64 makes 4 bytes
// of every 3. The customer reads both in MiB, rounded down (15.9 and 11.9).
export const maxTextBytes = maxMessageBytes - messageRoom;
export const maxFileBytes = Math.floor(maxTextBytes / 4) * 3;
const inMiB = (bytes) => Math.floor(bytes / 104857.6) / 10;

// The extension's first answer may wait for the browser to start the native host and the host to
// start the agent (the host gives the agent 20 s): it is waited for this long, and the client says
// "starting" once it has taken longer than startingNoticeMs.
export const extensionStartTimeoutMs = 30000;
const startingNoticeMs = 1000;

// ---- Errors -------------------------------------------------------------------------------------

export class OrvoError extends Error {
  constructor(code, message, userMessage, reply = null) {
    super(message || userMessage);
    this.name = new.target.name;
    this.code = code; // the agent's code, an HTTP status, or a name such as "TIMEOUT"
    // In the customer's language (customerLanguage()): English, Russian or Uzbek.
    this.userMessage = localized(userMessage);
    Object.defineProperty(this, "englishMessage", { value: userMessage }); // what localized() read
    this.reply = reply; // the agent's whole answer, when there was one
  }
}
export class AgentUnreachableError extends OrvoError {}
// The extension answered, but the program behind it is missing or did not start.
export class AgentNotInstalledError extends AgentUnreachableError {}
export class AgentNotStartedError extends AgentUnreachableError {}
export class PermissionDeniedError extends OrvoError {}
export class TimeoutError extends OrvoError {}
// The page gave the call up (its AbortSignal, or close()): the agent was told to withdraw it.
// `mayHaveSigned` is false when nothing was signed for it (code "ABORTED": the call was no signature,
// or its request had not gone to the agent), true once a signature's request had gone (code
// "ABORTED_AFTER_SENDING"): the person may have pressed OK just before, and the token signed; the
// signature is dropped, never given to the page. `cause` is the signal's reason.
export class AbortedError extends OrvoError {
  constructor(code, message, userMessage, reply = null) {
    super(code, message, userMessage, reply);
    this.mayHaveSigned = code === "ABORTED_AFTER_SENDING";
  }
}
export class CancelledError extends OrvoError {}
// An untrusted page the person refused in the agent's consent dialog ("Deny"): the agent keeps the
// answer until it is closed, and `userMessage` says where it is taken back (code CONSENT_DENIED).
export class ConsentDeniedError extends CancelledError {}
// The consent dialog closed without an answer (Escape, its window closed, nobody there): nothing is
// kept, and the next call asks again (code CONSENT_NOT_ANSWERED).
export class ConsentNotAnsweredError extends CancelledError {}
// Nobody answered the agent's PIN or consent dialog within its time-out: the agent closed it, did
// nothing, and the next call asks again (code DIALOG_TIMED_OUT).
export class DialogTimedOutError extends OrvoError {}
export class WrongPINError extends OrvoError {}
// A PIN outside the token's length bounds: not tried, so no wrong PIN counted.
export class PINLengthError extends OrvoError {}
export class PINPausedError extends OrvoError {}
// The token's PIN is locked: no PIN helps until it is unlocked (the pause above lifts by itself).
export class PINLockedError extends OrvoError {}
export class NotLoggedInError extends OrvoError {}
export class TokenMissingError extends OrvoError {}
export class CertificateNotFoundError extends OrvoError {}
export class InvalidRequestError extends OrvoError {}
export class NotSupportedError extends OrvoError {}
export class BusyError extends OrvoError {}
export class TooLargeError extends OrvoError {}
export class InvalidReplyError extends OrvoError {}
export class AgentFailureError extends OrvoError {}

// What the customer reads, and what to do about it.
const say = {
  unreachable:
    "This page cannot reach the signing agent (OrvoTokenManager). Check that it is running (its icon " +
    "is in the system tray), that your browser lets this site reach apps on this device (\"Local " +
    "network access\" in the site settings, the icon left of the address bar), or install the " +
    "OrvoTokenManager browser extension.",
  notAnswering:
    "The OrvoTokenManager program did not answer the browser extension in time. Start it from your " +
    "applications menu (or restart the computer), then reload this page.",
  notInstalled:
    "The OrvoTokenManager program is not installed on this computer (the browser extension is, but it " +
    "needs the program). Install OrvoTokenManager, then reload this page.",
  notStarted:
    "The OrvoTokenManager program could not start. Start it from your applications menu (or restart " +
    "the computer), then reload this page.",
  // A page served from this computer itself: no browser permission nor extension stands between.
  unreachableOnLoopback:
    "This page cannot reach the signing agent (OrvoTokenManager). Check that it is running (its icon is in the " +
    "system tray), then reload this page.",
  extensionStopped: "The OrvoTokenManager browser extension stopped. Reload this page.",
  timeout: "The agent did not answer in time. If one of its windows is open, answer it and try again.",
  aborted: "This page stopped the request: nothing was signed for it, and its OrvoTokenManager window closed.",
  // The module cannot see the agent's window: the person may have pressed OK as the page stopped.
  abortedAfterSending:
    "This page stopped the request, and its OrvoTokenManager window closed. If you had not confirmed it " +
    "with your PIN, nothing was signed; if you had just done so, your token may have signed it, but the " +
    "signature was discarded: this page did not get it and sent nothing on.",
  cancelled: "You cancelled in the OrvoTokenManager window. Try again when you are ready.",
  // A Deny is kept until OrvoTokenManager ends (the dialog is not shown again): it is taken back in
  // its Settings screen.
  denied:
    "This site was not allowed in the OrvoTokenManager window, and that answer is kept until " +
    "OrvoTokenManager is closed. If you trust this site, open OrvoTokenManager, go to Settings and, under " +
    "\"Answers given to pages\", choose \"Forget\" beside this site; then try again and choose \"Allow\".",
  // The consent dialog closed with no button pressed: nothing was kept, the next call asks again.
  notAnswered:
    "The OrvoTokenManager window that asked whether to allow this site closed without an answer, so nothing " +
    "was done and nothing was kept. Try again, and choose \"Allow\" if you trust this site.",
  // The agent's dialog waited for an answer past its time-out and closed itself.
  dialogTimedOut:
    "Nobody answered the OrvoTokenManager window in time, so it closed itself and nothing was done. " +
    "Try again when you are at the computer.",
  wrongPIN: "The PIN was wrong. Check it and try again: after several wrong PINs the token locks itself.",
  locked:
    "Your token's PIN is locked after too many wrong PINs; no PIN is taken until it is unlocked. Unlock it " +
    "with its PUK, or ask your administrator or bank to unlock it, then try again.",
  paused:
    "PIN entry from this page is paused after several wrong PINs, to keep your token from locking; " +
    "waiting does not end it. Type your PIN in the OrvoTokenManager window (its PIN window, or its " +
    "login screen), then try again here.",
  notLoggedIn: "Log in to your token first (OrvoTokenManager asks for its PIN), then try again.",
  noActiveCertificate:
    "No token is logged in, or no certificate is chosen in OrvoTokenManager. Log in and choose your " +
    "certificate there, then try again.",
  pinRequired: "The agent needs your token's PIN and could not ask for it. Log in in OrvoTokenManager, then try again.",
  tokenMissing:
    "No token was found. Insert your token and try again. If it is inserted, restart the computer: its " +
    "smart-card service may not be running.",
  certificateNotFound:
    "The chosen certificate is not on the token. Insert the token that holds it, or choose another " +
    "certificate.",
  invalid: "The agent refused this page's request as not valid. Tell the bank's support.",
  notSupported: "This version of OrvoTokenManager cannot do that. Update OrvoTokenManager, or tell the bank's support.",
  bytesOverHTTP:
    "This page reaches the agent only over HTTP, which signs texts, not files. Install the OrvoTokenManager " +
    "browser extension, or tell the bank's support.",
  busy: "The agent has too many requests waiting. Answer its open windows, then try again.",
  tooLarge:
    `The document is too large to send to the signing agent (OrvoTokenManager): it takes a file of at most ` +
    `${inMiB(maxFileBytes)} MiB, a text of at most ${inMiB(maxTextBytes)} MiB. Sign a smaller document, or tell ` +
    "the bank's support.",
  invalidReply: "The agent's answer could not be read. Update OrvoTokenManager, or tell the bank's support.",
  driver: "The agent cannot use your token's driver. Reinsert the token; if that does not help, reinstall OrvoTokenManager.",
  token: "The token could not be read. Reinsert it and try again.",
  signing: "Signing failed. Reinsert your token and try again; if it keeps failing, tell the bank's support.",
  failure: "The agent could not do it. Try again; if it keeps failing, tell the bank's support.",
  // The page named a hash its key does not sign with: the agent refused the digest, nothing was signed.
  hashMismatch:
    "This page named a hash that your certificate's key does not sign with, so nothing was signed. " +
    "Tell the bank's support.",
  // The agent's own words for a smart-card service it cannot reach, with their fix.
  serviceNotInstalled:
    "No token can be reached: the smart-card service (pcscd) is not installed. Install the pcscd package: " +
    "sudo apt install pcscd",
  serviceNotRunning:
    "No token can be reached: the smart-card service (pcscd) is installed but not running. Start it: " +
    "sudo systemctl enable --now pcscd.socket",
  loopbackDenied:
    "Your browser blocks this site from reaching apps on this device. Allow \"Local network access\" " +
    "for this site (the icon left of the address bar, then the site settings) and reload.",
  loopbackNotGranted:
    "Your browser has not let this site reach apps on this device yet. Allow \"Local network access\" " +
    "for this site when the browser asks (or in the site settings: the icon left of the address bar) " +
    "and try again.",
  orInstallExtension: ", or install the OrvoTokenManager browser extension.",
  // A page inside another page's frame: the extension speaks for a tab's own page only, installed or not.
  unreachableInFrame:
    "This page cannot reach the signing agent (OrvoTokenManager). Check that it is running (its icon is in the " +
    "system tray) and that your browser lets this site reach apps on this device (\"Local network access\" in " +
    "the site settings, the icon left of the address bar).",
  openInTab:
    " This page is shown inside a frame of another page, where the OrvoTokenManager browser extension does not " +
    "reach it: open this page in a tab of its own.",
  // A browser open while OrvoTokenManager was installed starts its extension only when it starts again.
  restartFirefox: " If you installed OrvoTokenManager while Firefox was open, close Firefox and start it again.",
  restartBrowser:
    " If you installed OrvoTokenManager while the browser was open, close the browser and start it again: " +
    "its extension starts with the browser.",
};

// "The PIN must be 4 to 8 characters; nothing was sent to the token.", from the agent's bounds.
const pinLengthPattern = /^The PIN must have (?:(\d+) to (\d+)|at least (\d+)|at most (\d+)) characters/;
function pinLengthWords(text) {
  const [, low, high, least, most] = pinLengthPattern.exec(text) ?? [];
  const bounds = low ? `${low} to ${high}` : least ? `at least ${least}` : most ? `at most ${most}` : null;
  return bounds ? `The PIN must be ${bounds} characters; nothing was sent to the token.`
    : "The PIN does not fit the token's length; nothing was sent to the token.";
}

// The agent's cause and fix when the smart-card service is missing or stopped; else no token.
const serviceWords = (text) => /^No token can be reached: .*not installed/.test(text) ? say.serviceNotInstalled
  : /^No token can be reached: .*not running/.test(text) ? say.serviceNotRunning : say.tokenMissing;
const serviceMissingWords = /^No token can be reached: the smart-card service/;

// ---- The customer's language ----------------------------------------------------------------------
//
// `userMessage` is in the customer's language: the `language` option of a client (the last client
// made with one sets it for the page), else the browser's (navigator.language); Russian and Uzbek,
// else English. The English texts above are the keys; a text with numbers is matched by pattern.

let chosenLanguage = null;

export function customerLanguage() {
  const primary = String(chosenLanguage ?? globalThis.navigator?.language ?? "en").toLowerCase().split(/[-_]/)[0];
  return primary === "ru" || primary === "uz" ? primary : "en";
}

const mib = `${inMiB(maxFileBytes)}`;
const textMiB = `${inMiB(maxTextBytes)}`;
const translations = new Map([
  [say.unreachable, [
    "Эта страница не может связаться с агентом подписи (OrvoTokenManager). Проверьте, что он запущен (его " +
      "значок в системном трее), что браузер разрешает этому сайту обращаться к приложениям на этом " +
      "устройстве («Доступ к локальной сети» в настройках сайта, значок слева от адресной строки), или " +
      "установите расширение браузера OrvoTokenManager.",
    "Bu sahifa imzolash agentiga (OrvoTokenManager) ulana olmayapti. U ishlayotganini (belgisi tizim " +
      "lotogida), brauzeringiz bu saytga ushbu qurilmadagi ilovalarga murojaat qilishga ruxsat berishini " +
      "(sayt sozlamalarida «Mahalliy tarmoqqa kirish», manzil satri chapidagi belgi) tekshiring yoki " +
      "OrvoTokenManager brauzer kengaytmasini o'rnating."]],
  [say.unreachableInFrame, [
    "Эта страница не может связаться с агентом подписи (OrvoTokenManager). Проверьте, что он запущен (его " +
      "значок в системном трее) и что браузер разрешает этому сайту обращаться к приложениям на этом " +
      "устройстве («Доступ к локальной сети» в настройках сайта, значок слева от адресной строки).",
    "Bu sahifa imzolash agentiga (OrvoTokenManager) ulana olmayapti. U ishlayotganini (belgisi tizim " +
      "lotogida) va brauzeringiz bu saytga ushbu qurilmadagi ilovalarga murojaat qilishga ruxsat berishini " +
      "(sayt sozlamalarida «Mahalliy tarmoqqa kirish», manzil satri chapidagi belgi) tekshiring."]],
  [say.unreachableOnLoopback, [
    "Эта страница не может связаться с агентом подписи (OrvoTokenManager). Проверьте, что он запущен (его " +
      "значок в системном трее), затем обновите эту страницу.",
    "Bu sahifa imzolash agentiga (OrvoTokenManager) ulana olmayapti. U ishlayotganini (belgisi tizim " +
      "lotogida) tekshiring, so'ng bu sahifani yangilang."]],
  [say.notAnswering, [
    "Программа OrvoTokenManager не ответила расширению браузера вовремя. Запустите её из меню приложений " +
      "(или перезагрузите компьютер), затем обновите эту страницу.",
    "OrvoTokenManager dasturi brauzer kengaytmasiga o'z vaqtida javob bermadi. Uni ilovalar menyusidan ishga " +
      "tushiring (yoki kompyuterni qayta ishga tushiring), so'ng bu sahifani yangilang."]],
  [say.notInstalled, [
    "Программа OrvoTokenManager не установлена на этом компьютере (расширение браузера установлено, но ему " +
      "нужна программа). Установите OrvoTokenManager, затем обновите эту страницу.",
    "OrvoTokenManager dasturi bu kompyuterga o'rnatilmagan (brauzer kengaytmasi o'rnatilgan, lekin unga " +
      "dastur kerak). OrvoTokenManager ni o'rnating, so'ng bu sahifani yangilang."]],
  [say.notStarted, [
    "Программа OrvoTokenManager не смогла запуститься. Запустите её из меню приложений (или перезагрузите " +
      "компьютер), затем обновите эту страницу.",
    "OrvoTokenManager dasturi ishga tusha olmadi. Uni ilovalar menyusidan ishga tushiring (yoki kompyuterni " +
      "qayta ishga tushiring), so'ng bu sahifani yangilang."]],
  [say.extensionStopped, [
    "Расширение браузера OrvoTokenManager остановилось. Обновите эту страницу.",
    "OrvoTokenManager brauzer kengaytmasi to'xtadi. Bu sahifani yangilang."]],
  [say.timeout, [
    "Агент не ответил вовремя. Если открыто одно из его окон, ответьте в нём и повторите попытку.",
    "Agent o'z vaqtida javob bermadi. Agar uning oynalaridan biri ochiq bo'lsa, unga javob bering va qayta " +
      "urinib ko'ring."]],
  [say.cancelled, [
    "Вы отменили действие в окне OrvoTokenManager. Повторите попытку, когда будете готовы.",
    "Siz OrvoTokenManager oynasida bekor qildingiz. Tayyor bo'lganingizda qayta urinib ko'ring."]],
  [say.aborted, [
    "Эта страница отменила запрос: ничего не было подписано, а окно OrvoTokenManager для него закрылось.",
    "Bu sahifa so'rovni to'xtatdi: uning uchun hech narsa imzolanmadi va OrvoTokenManager oynasi yopildi."]],
  [say.abortedAfterSending, [
    "Эта страница отменила запрос, и окно OrvoTokenManager для него закрылось. Если вы ещё не подтвердили " +
      "его своим PIN, ничего не было подписано; если вы только что это сделали, токен мог его подписать, но " +
      "подпись отброшена: эта страница её не получила и ничего не отправила дальше.",
    "Bu sahifa so'rovni to'xtatdi va OrvoTokenManager oynasi yopildi. Agar siz uni PIN kodingiz bilan " +
      "hali tasdiqlamagan bo'lsangiz, hech narsa imzolanmadi; agar hozirgina tasdiqlagan bo'lsangiz, " +
      "tokeningiz uni imzolagan bo'lishi mumkin, lekin imzo tashlab yuborildi: bu sahifa uni olmadi va " +
      "hech narsani yubormadi."]],
  [say.denied, [
    "Этому сайту не было разрешено действие в окне OrvoTokenManager, и этот ответ сохраняется, пока " +
      "OrvoTokenManager не закрыт. Если вы доверяете этому сайту, откройте OrvoTokenManager, перейдите в " +
      "«Настройки» и в разделе «Ответы, данные страницам» нажмите «Забыть» рядом с этим сайтом; затем " +
      "повторите попытку и выберите «Разрешить».",
    "Bu saytga OrvoTokenManager oynasida ruxsat berilmadi va bu javob OrvoTokenManager yopilguncha saqlanadi. " +
      "Agar bu saytga ishonsangiz, OrvoTokenManager ni oching, «Sozlamalar» ga o'ting va «Sahifalarga berilgan " +
      "javoblar» bo'limida bu sayt yonidagi «Unutish» ni tanlang; so'ng qayta urinib ko'ring va «Ruxsat berish» " +
      "ni tanlang."]],
  [say.notAnswered, [
    "Окно OrvoTokenManager, спрашивавшее, разрешить ли этому сайту, закрылось без ответа: ничего не сделано и " +
      "ничего не сохранено. Повторите попытку и выберите «Разрешить», если доверяете этому сайту.",
    "Bu saytga ruxsat berish-bermaslikni so'ragan OrvoTokenManager oynasi javobsiz yopildi: hech narsa qilinmadi " +
      "va hech narsa saqlanmadi. Qayta urinib ko'ring va bu saytga ishonsangiz, «Ruxsat berish» ni tanlang."]],
  [say.dialogTimedOut, [
    "Окно OrvoTokenManager не получило ответа вовремя, поэтому закрылось само, и ничего не сделано. " +
      "Повторите попытку, когда будете у компьютера.",
    "OrvoTokenManager oynasiga o'z vaqtida javob berilmadi, shuning uchun u o'zi yopildi va hech narsa " +
      "qilinmadi. Kompyuter yonida bo'lganingizda qayta urinib ko'ring."]],
  [say.wrongPIN, [
    "Неверный PIN. Проверьте его и повторите попытку: после нескольких неверных PIN токен блокируется.",
    "PIN noto'g'ri. Uni tekshirib, qayta urinib ko'ring: bir necha noto'g'ri PIN dan so'ng token o'zini " +
      "bloklaydi."]],
  [say.locked, [
    "PIN вашего токена заблокирован после слишком многих неверных PIN; никакой PIN не принимается, пока он " +
      "не разблокирован. Разблокируйте его PUK-кодом или попросите администратора или банк разблокировать " +
      "его, затем повторите попытку.",
    "Tokeningiz PIN kodi juda ko'p noto'g'ri PIN dan so'ng bloklangan; u ochilmaguncha hech qanday PIN " +
      "qabul qilinmaydi. Uni PUK kod bilan oching yoki administrator yoki bankdan ochib berishni so'rang, " +
      "so'ng qayta urinib ko'ring."]],
  [say.paused, [
    "Ввод PIN с этой страницы приостановлен после нескольких неверных PIN, чтобы токен не заблокировался; " +
      "ожидание этого не отменит. Введите PIN в окне OrvoTokenManager (в его окне PIN или на экране входа), " +
      "затем повторите попытку здесь.",
    "Bir necha noto'g'ri PIN dan so'ng tokeningiz bloklanmasligi uchun bu sahifadan PIN kiritish " +
      "to'xtatildi; kutish buni tugatmaydi. PIN ni OrvoTokenManager oynasida (uning PIN oynasida yoki kirish " +
      "ekranida) kiriting, so'ng bu yerda qayta urinib ko'ring."]],
  [say.notLoggedIn, [
    "Сначала войдите в токен (OrvoTokenManager запросит его PIN), затем повторите попытку.",
    "Avval tokenga kiring (OrvoTokenManager uning PIN kodini so'raydi), so'ng qayta urinib ko'ring."]],
  [say.noActiveCertificate, [
    "Ни один токен не открыт, или в OrvoTokenManager не выбран сертификат. Войдите и выберите там свой " +
      "сертификат, затем повторите попытку.",
    "Hech bir tokenga kirilmagan yoki OrvoTokenManager da sertifikat tanlanmagan. U yerda kiring va " +
      "sertifikatingizni tanlang, so'ng qayta urinib ko'ring."]],
  [say.pinRequired, [
    "Агенту нужен PIN вашего токена, и он не смог его запросить. Войдите в OrvoTokenManager, затем " +
      "повторите попытку.",
    "Agentga tokeningiz PIN kodi kerak va u uni so'ray olmadi. OrvoTokenManager ga kiring, so'ng qayta " +
      "urinib ko'ring."]],
  [say.tokenMissing, [
    "Токен не найден. Вставьте токен и повторите попытку. Если он вставлен, перезагрузите компьютер: " +
      "служба смарт-карт может быть не запущена.",
    "Token topilmadi. Tokenni qo'yib, qayta urinib ko'ring. Agar u qo'yilgan bo'lsa, kompyuterni qayta " +
      "ishga tushiring: smart-karta xizmati ishlamayotgan bo'lishi mumkin."]],
  [say.certificateNotFound, [
    "Выбранного сертификата нет на токене. Вставьте токен, на котором он хранится, или выберите другой " +
      "сертификат.",
    "Tanlangan sertifikat tokenda yo'q. U saqlangan tokenni qo'ying yoki boshqa sertifikatni tanlang."]],
  [say.invalid, [
    "Агент отклонил запрос этой страницы как недопустимый. Сообщите в службу поддержки банка.",
    "Agent bu sahifaning so'rovini yaroqsiz deb rad etdi. Bank yordam xizmatiga xabar bering."]],
  [say.notSupported, [
    "Эта версия OrvoTokenManager этого не умеет. Обновите OrvoTokenManager или сообщите в службу " +
      "поддержки банка.",
    "OrvoTokenManager ning bu versiyasi buni bajara olmaydi. OrvoTokenManager ni yangilang yoki bank " +
      "yordam xizmatiga xabar bering."]],
  [say.bytesOverHTTP, [
    "Эта страница связывается с агентом только по HTTP, а так подписываются тексты, а не файлы. Установите " +
      "расширение браузера OrvoTokenManager или сообщите в службу поддержки банка.",
    "Bu sahifa agentga faqat HTTP orqali ulanadi, u orqali fayllar emas, matnlar imzolanadi. " +
      "OrvoTokenManager brauzer kengaytmasini o'rnating yoki bank yordam xizmatiga xabar bering."]],
  [say.busy, [
    "У агента слишком много ожидающих запросов. Ответьте в его открытых окнах, затем повторите попытку.",
    "Agentda kutayotgan so'rovlar juda ko'p. Uning ochiq oynalariga javob bering, so'ng qayta urinib " +
      "ko'ring."]],
  [say.tooLarge, [
    `Документ слишком велик для отправки агенту подписи (OrvoTokenManager): он принимает файл не более ${mib} ` +
      `МиБ и текст не более ${textMiB} МиБ. Подпишите документ меньшего размера или сообщите в службу ` +
      "поддержки банка.",
    `Hujjat imzolash agentiga (OrvoTokenManager) yuborish uchun juda katta: u ko'pi bilan ${mib} MiB fayl, ` +
      `ko'pi bilan ${textMiB} MiB matn qabul qiladi. Kichikroq hujjatni imzolang yoki bank yordam xizmatiga ` +
      "xabar bering."]],
  [say.invalidReply, [
    "Ответ агента не удалось прочитать. Обновите OrvoTokenManager или сообщите в службу поддержки банка.",
    "Agent javobini o'qib bo'lmadi. OrvoTokenManager ni yangilang yoki bank yordam xizmatiga xabar bering."]],
  [say.driver, [
    "Агент не может использовать драйвер вашего токена. Переподключите токен; если это не поможет, " +
      "переустановите OrvoTokenManager.",
    "Agent tokeningiz drayveridan foydalana olmaydi. Tokenni qayta ulang; bu yordam bermasa, OrvoTokenManager " +
      "ni qayta o'rnating."]],
  [say.token, [
    "Не удалось прочитать токен. Переподключите его и повторите попытку.",
    "Tokenni o'qib bo'lmadi. Uni qayta ulang va qayta urinib ko'ring."]],
  [say.signing, [
    "Подписать не удалось. Переподключите токен и повторите попытку; если ошибка повторяется, сообщите в " +
      "службу поддержки банка.",
    "Imzolab bo'lmadi. Tokenni qayta ulang va qayta urinib ko'ring; xato takrorlansa, bank yordam " +
      "xizmatiga xabar bering."]],
  [say.failure, [
    "Агент не смог это выполнить. Повторите попытку; если ошибка повторяется, сообщите в службу поддержки " +
      "банка.",
    "Agent buni bajara olmadi. Qayta urinib ko'ring; xato takrorlansa, bank yordam xizmatiga xabar bering."]],
  [say.hashMismatch, [
    "Эта страница указала хеш, которым ключ вашего сертификата не подписывает, поэтому ничего не " +
      "подписано. Сообщите в службу поддержки банка.",
    "Bu sahifa sertifikatingiz kaliti imzolamaydigan xeshni ko'rsatdi, shuning uchun hech narsa imzolanmadi. " +
      "Bank yordam xizmatiga xabar bering."]],
  // The agent's own texts, as its windows translate them.
  [say.serviceNotInstalled, [
    "Токен недоступен: служба смарт-карт (pcscd) не установлена. Установите пакет pcscd: sudo apt install pcscd",
    "Tokenga ulanib bo'lmaydi: smart-karta xizmati (pcscd) o'rnatilmagan. pcscd paketini o'rnating: " +
      "sudo apt install pcscd"]],
  [say.serviceNotRunning, [
    "Токен недоступен: служба смарт-карт (pcscd) установлена, но не запущена. Запустите её: " +
      "sudo systemctl enable --now pcscd.socket",
    "Tokenga ulanib bo'lmaydi: smart-karta xizmati (pcscd) o'rnatilgan, lekin ishlamayapti. Uni ishga " +
      "tushiring: sudo systemctl enable --now pcscd.socket"]],
  [say.loopbackDenied, [
    "Браузер не даёт этому сайту обращаться к приложениям на этом устройстве. Разрешите «Доступ к " +
      "локальной сети» для этого сайта (значок слева от адресной строки, затем настройки сайта) и обновите " +
      "страницу.",
    "Brauzeringiz bu saytga ushbu qurilmadagi ilovalarga murojaat qilishni taqiqlaydi. Bu sayt uchun " +
      "«Mahalliy tarmoqqa kirish» ga ruxsat bering (manzil satri chapidagi belgi, so'ng sayt sozlamalari) va " +
      "sahifani yangilang."]],
  [say.loopbackNotGranted, [
    "Браузер ещё не разрешил этому сайту обращаться к приложениям на этом устройстве. Разрешите «Доступ к " +
      "локальной сети» для этого сайта, когда браузер спросит (или в настройках сайта: значок слева от " +
      "адресной строки), и повторите попытку.",
    "Brauzeringiz hali bu saytga ushbu qurilmadagi ilovalarga murojaat qilishga ruxsat bermagan. Brauzer " +
      "so'raganda bu sayt uchun «Mahalliy tarmoqqa kirish» ga ruxsat bering (yoki sayt sozlamalarida: manzil " +
      "satri chapidagi belgi) va qayta urinib ko'ring."]],
]);

// Pieces put after a text (the last one first), and texts with numbers in them.
const translatedEndings = [
  [say.openInTab, [
    " Эта страница показана во фрейме другой страницы, куда расширение браузера OrvoTokenManager не доходит: " +
      "откройте её в отдельной вкладке.",
    " Bu sahifa boshqa sahifaning freymi ichida ko'rsatilgan, OrvoTokenManager brauzer kengaytmasi unga yetib " +
      "bormaydi: uni alohida yorliqda oching."]],
  [say.restartFirefox, [
    " Если вы установили OrvoTokenManager, когда Firefox был открыт, закройте Firefox и запустите его снова.",
    " Agar OrvoTokenManager ni Firefox ochiq paytda o'rnatgan bo'lsangiz, Firefox ni yoping va qayta ishga " +
      "tushiring."]],
  [say.restartBrowser, [
    " Если вы установили OrvoTokenManager, когда браузер был открыт, закройте браузер и запустите его снова: " +
      "его расширение запускается вместе с браузером.",
    " Agar OrvoTokenManager ni brauzer ochiq paytda o'rnatgan bo'lsangiz, brauzerni yoping va qayta ishga " +
      "tushiring: uning kengaytmasi brauzer bilan birga ishga tushadi."]],
  [say.orInstallExtension, [
    " Или установите расширение браузера OrvoTokenManager.",
    " Yoki OrvoTokenManager brauzer kengaytmasini o'rnating."]],
];
const translatedPatterns = [
  [/^The PIN must be (\d+) to (\d+) characters; nothing was sent to the token\.$/, [
    "PIN должен содержать от $1 до $2 символов; на токен ничего не отправлено.",
    "PIN $1 dan $2 gacha belgidan iborat bo'lishi kerak; tokenga hech narsa yuborilmadi."]],
  [/^The PIN must be at least (\d+) characters; nothing was sent to the token\.$/, [
    "PIN должен содержать не менее $1 символов; на токен ничего не отправлено.",
    "PIN kamida $1 ta belgidan iborat bo'lishi kerak; tokenga hech narsa yuborilmadi."]],
  [/^The PIN must be at most (\d+) characters; nothing was sent to the token\.$/, [
    "PIN должен содержать не более $1 символов; на токен ничего не отправлено.",
    "PIN ko'pi bilan $1 ta belgidan iborat bo'lishi kerak; tokenga hech narsa yuborilmadi."]],
  [/^The PIN does not fit the token's length; nothing was sent to the token\.$/, [
    "Длина PIN не подходит для токена; на токен ничего не отправлено.",
    "PIN uzunligi tokenga mos emas; tokenga hech narsa yuborilmadi."]],
];

// An English text of the module in the customer's language; a text it does not know (the agent's
// own words) as it is.
function localized(english) {
  const language = customerLanguage();
  if (language === "en" || typeof english !== "string")
    return english;
  const at = language === "ru" ? 0 : 1;
  let text = english;
  let ending = "";
  for (const [piece, words] of translatedEndings)
    if (!translations.has(text) && text.endsWith(piece) && text !== piece) {
      // ", or install ..." replaces the sentence's full stop.
      text = text.slice(0, -piece.length) + (piece === say.orInstallExtension ? "." : "");
      ending = words[at] + ending;
    }
  if (translations.has(text))
    return translations.get(text)[at] + ending;
  for (const [pattern, words] of translatedPatterns)
    if (pattern.test(text))
      return text.replace(pattern, words[at]) + ending;
  return english;
}

const busyWords = /too many requests|busy/i;
// A code shared by two conditions, told apart by the agent's words: the token's lock (112 is also
// the pause), and no token (101 is also a certificate list's failure; "false" any login's).
const lockedWords = /PIN is locked/;
// A virtual token's lock, which the agent itself keeps: its words say when it ends, or that it
// does not, and are what the customer reads (`fromAgent`).
const virtualLockedWords = /^The virtual token's PIN is locked/;
const fromAgent = (text) => text;
const noTokenWords = /^Token not found|No token can be reached/;
// A login that found no token to log in to.
const gonePattern = /No token can be reached|token (is not connected|was removed)/i;
// The consent dialog's two refusals, in the agent's words on every transport: a Deny it keeps, and
// a question closed without an answer.
const deniedWords = /^Denied by the user/;
const notAnsweredWords = /^Not confirmed by the user/;
// A dialog nobody answered within the agent's time-out, on every transport.
const timedOutWords = /^Timed out: nobody answered/;
// A signature over digests named by their hash, none of them the chosen key's (the agent's words:
// "This RSA key signs a digest of SHA-256, which the request does not give").
const hashMismatchWords = /signs a digest of [^,]+, which the request does not give/;

// Every documented code of every family, one row each: [family, code, error class, words (or a
// function of the agent's text that gives them), optionally a pattern the agent's text must match,
// for a code that means two things, and the error's own `code` where the module names the condition
// itself, the same on every transport (else the agent's code)]. Families:
// "crypto" (/crypto `errorCode`), "command" (WebSocket command `errorCode`), "api" (/api/v1
// `code`), "http" (the envelope every family answers before a route: "<status> <code>"), "auth"
// (/auth/request `result`), "action" (native action `data.code`), "extension" (the extension's
// and its host's `error.code`), "close" (a WebSocket close code). A code of a family missing here
// (a bank server's status, a certificate check's code) is that family's "*" row.
export const errorTable = [
  ["crypto", 1, NotSupportedError, say.notSupported, /Endpoint not found/],
  ["crypto", 1, AgentFailureError, say.failure],
  ["crypto", 100, NotLoggedInError, say.pinRequired, /PIN required|not logged in/i],
  ["crypto", 100, InvalidRequestError, say.invalid],
  ["crypto", 101, CertificateNotFoundError, say.certificateNotFound, /certificate not found/i],
  ["crypto", 101, TokenMissingError, serviceWords, serviceMissingWords],
  ["crypto", 101, TokenMissingError, say.tokenMissing, noTokenWords],
  ["crypto", 101, AgentFailureError, say.token],
  ["crypto", 102, InvalidRequestError, say.invalid, /does not match/],
  ["crypto", 102, AgentFailureError, say.failure],
  ["crypto", 103, AgentFailureError, say.token],
  ["crypto", 105, InvalidRequestError, say.invalid],
  ["crypto", 107, NotLoggedInError, say.noActiveCertificate],
  ["crypto", 110, PINLengthError, pinLengthWords, pinLengthPattern],
  ["crypto", 110, WrongPINError, say.wrongPIN],
  ["crypto", 111, ConsentDeniedError, say.denied, deniedWords, "CONSENT_DENIED"],
  ["crypto", 111, ConsentNotAnsweredError, say.notAnswered, notAnsweredWords, "CONSENT_NOT_ANSWERED"],
  ["crypto", 111, DialogTimedOutError, say.dialogTimedOut, timedOutWords, "DIALOG_TIMED_OUT"],
  ["crypto", 111, CancelledError, say.cancelled],
  ["crypto", 112, PINLockedError, fromAgent, virtualLockedWords],
  ["crypto", 112, PINLockedError, say.locked, lockedWords],
  ["crypto", 112, PINPausedError, say.paused],
  ["crypto", 400, InvalidRequestError, say.invalid],
  ["crypto", 401, NotLoggedInError, say.notLoggedIn, /^Not authenticated/],
  ["crypto", 401, AgentFailureError, say.failure],
  ["crypto", 404, CertificateNotFoundError, say.certificateNotFound],
  ["crypto", 500, InvalidRequestError, say.hashMismatch, hashMismatchWords, "HASH_MISMATCH"],
  ["crypto", 500, AgentFailureError, say.signing, /^Signing failed/],
  ["crypto", 500, AgentFailureError, say.failure],
  ["crypto", 501, NotSupportedError, say.notSupported],
  ["crypto", -1, NotLoggedInError, say.notLoggedIn, /not logged in/i],
  ["crypto", -1, AgentFailureError, say.failure],
  ["crypto", "*", AgentFailureError, say.failure],

  ["command", 100, NotLoggedInError, say.pinRequired],
  ["command", 101, TokenMissingError, serviceWords, serviceMissingWords],
  ["command", 101, TokenMissingError, say.tokenMissing],
  ["command", 102, AgentFailureError, say.driver],
  ["command", 103, AgentFailureError, say.token],
  // Also the token's certificate list that could not be read, in its own words.
  ["command", 104, CertificateNotFoundError, say.certificateNotFound, /^Certificate (not found|with thumbprint .* not found)/],
  ["command", 104, AgentFailureError, say.token],
  ["command", 106, InvalidRequestError, say.hashMismatch, hashMismatchWords, "HASH_MISMATCH"],
  ["command", 106, AgentFailureError, say.signing],
  ["command", 107, NotLoggedInError, say.notLoggedIn],
  ["command", 108, InvalidRequestError, say.invalid],
  ["command", 109, NotLoggedInError, say.notLoggedIn],
  ["command", 110, PINLengthError, pinLengthWords, pinLengthPattern],
  ["command", 110, WrongPINError, say.wrongPIN],
  ["command", 111, ConsentDeniedError, say.denied, deniedWords, "CONSENT_DENIED"],
  ["command", 111, ConsentNotAnsweredError, say.notAnswered, notAnsweredWords, "CONSENT_NOT_ANSWERED"],
  ["command", 111, DialogTimedOutError, say.dialogTimedOut, timedOutWords, "DIALOG_TIMED_OUT"],
  ["command", 111, CancelledError, say.cancelled],
  ["command", 112, PINLockedError, fromAgent, virtualLockedWords],
  ["command", 112, PINLockedError, say.locked, lockedWords],
  ["command", 112, PINPausedError, say.paused],
  ["command", -1, TooLargeError, say.tooLarge, /over 16 MiB/],
  ["command", -1, BusyError, say.busy, busyWords],
  ["command", -1, NotSupportedError, say.notSupported, /not supported|not available/i],
  ["command", -1, AgentFailureError, say.failure],
  ["command", "*", AgentFailureError, say.failure],

  ["api", "FORBIDDEN", ConsentDeniedError, say.denied, deniedWords, "CONSENT_DENIED"],
  ["api", "FORBIDDEN", ConsentNotAnsweredError, say.notAnswered, notAnsweredWords, "CONSENT_NOT_ANSWERED"],
  ["api", "FORBIDDEN", InvalidRequestError, say.invalid],
  ["api", "NOT_FOUND", NotSupportedError, say.notSupported],
  ["api", "INVALID_REQUEST", InvalidRequestError, say.invalid],
  ["api", "INVALID_DATA", InvalidRequestError, say.invalid],
  ["api", "NOT_AUTHENTICATED", NotLoggedInError, say.notLoggedIn],
  ["api", "CERT_NOT_FOUND", CertificateNotFoundError, say.certificateNotFound],
  ["api", "TOKEN_NOT_FOUND", TokenMissingError, serviceWords, serviceMissingWords],
  ["api", "TOKEN_NOT_FOUND", TokenMissingError, say.tokenMissing],
  ["api", "AUTH_FAILED", CancelledError, say.cancelled, /cancel/i],
  ["api", "AUTH_FAILED", TokenMissingError, serviceWords, serviceMissingWords],
  ["api", "AUTH_FAILED", TokenMissingError, say.tokenMissing, gonePattern],
  ["api", "AUTH_FAILED", PINLengthError, pinLengthWords, pinLengthPattern],
  ["api", "AUTH_FAILED", WrongPINError, say.wrongPIN, /PIN/],
  ["api", "AUTH_FAILED", AgentFailureError, say.token],
  ["api", "AUTH_CANCELLED", CancelledError, say.cancelled],
  ["api", "TIMED_OUT", DialogTimedOutError, say.dialogTimedOut, timedOutWords, "DIALOG_TIMED_OUT"],
  ["api", "WRONG_PIN", PINLengthError, pinLengthWords, pinLengthPattern],
  ["api", "WRONG_PIN", WrongPINError, say.wrongPIN],
  ["api", "PIN_PAUSED", PINPausedError, say.paused],
  ["api", "PIN_LOCKED", PINLockedError, say.locked],
  ["api", "SERVICE_UNAVAILABLE", NotLoggedInError, say.notLoggedIn, /^Verification service/],
  ["api", "SERVICE_UNAVAILABLE", AgentFailureError, say.failure],
  ["api", "PKCS11_ERROR", AgentFailureError, say.driver],
  ["api", "CERT_ERROR", AgentFailureError, say.token],
  ["api", "SIGN_ERROR", AgentFailureError, say.signing],
  ["api", "VERIFY_ERROR", AgentFailureError, say.failure],
  ["api", "*", AgentFailureError, say.failure],

  ["http", "400 ERROR", InvalidRequestError, say.invalid],
  ["http", "413 ERROR", TooLargeError, say.tooLarge],
  ["http", "431 ERROR", InvalidRequestError, say.invalid],
  ["http", "429 ERROR", BusyError, say.busy],
  ["http", "429 BUSY", BusyError, say.busy],
  ["http", "403 FORBIDDEN", InvalidRequestError, say.invalid],
  ["http", "405 METHOD_NOT_ALLOWED", NotSupportedError, say.notSupported],
  ["http", "404 NOT_FOUND", NotSupportedError, say.notSupported],
  ["http", "500 ERROR", AgentFailureError, say.failure],
  ["http", "*", AgentFailureError, say.failure],

  ["auth", 1, NotSupportedError, say.notSupported],
  ["auth", "false", DialogTimedOutError, say.dialogTimedOut, timedOutWords, "DIALOG_TIMED_OUT"],
  ["auth", "false", CancelledError, say.cancelled, /cancel/i],
  ["auth", "false", PINLockedError, say.locked, lockedWords],
  ["auth", "false", TokenMissingError, serviceWords, serviceMissingWords],
  ["auth", "false", TokenMissingError, say.tokenMissing, noTokenWords],
  ["auth", "false", WrongPINError, say.wrongPIN, /wrong PIN/i],
  ["auth", "false", AgentFailureError, say.token],
  ["auth", "*", AgentFailureError, say.failure],

  ["action", "INVALID_REQUEST", InvalidRequestError, say.invalid],
  ["action", "MESSAGE_TOO_LARGE", TooLargeError, say.tooLarge],
  ["action", "UNKNOWN_ACTION", NotSupportedError, say.notSupported],
  ["action", "NOT_AUTHENTICATED", NotLoggedInError, say.notLoggedIn],
  ["action", "TOKEN_NOT_FOUND", TokenMissingError, serviceWords, serviceMissingWords],
  ["action", "TOKEN_NOT_FOUND", TokenMissingError, say.tokenMissing],
  ["action", "NO_SESSION", NotLoggedInError, say.notLoggedIn],
  ["action", "INVALID_DATA", InvalidRequestError, say.invalid],
  ["action", "AUTH_CANCELLED", ConsentDeniedError, say.denied, deniedWords, "CONSENT_DENIED"],
  ["action", "AUTH_CANCELLED", ConsentNotAnsweredError, say.notAnswered, notAnsweredWords, "CONSENT_NOT_ANSWERED"],
  ["action", "AUTH_CANCELLED", CancelledError, say.cancelled],
  ["action", "TIMED_OUT", DialogTimedOutError, say.dialogTimedOut, timedOutWords, "DIALOG_TIMED_OUT"],
  ["action", "WRONG_PIN", PINLengthError, pinLengthWords, pinLengthPattern],
  ["action", "WRONG_PIN", WrongPINError, say.wrongPIN],
  ["action", "PIN_PAUSED", PINPausedError, say.paused],
  ["action", "PIN_LOCKED", PINLockedError, say.locked],
  ["action", "SIGN_ERROR", AgentFailureError, say.signing],
  ["action", "CERT_ERROR", AgentFailureError, say.token],
  ["action", "PKCS11_ERROR", AgentFailureError, say.driver],
  ["action", "SERVICE_UNAVAILABLE", BusyError, say.busy, busyWords],
  ["action", "SERVICE_UNAVAILABLE", AgentFailureError, say.failure],
  ["action", "*", AgentFailureError, say.failure],

  ["extension", "MESSAGE_TOO_LARGE", TooLargeError, say.tooLarge],
  ["extension", "BUSY", BusyError, say.busy],
  ["extension", "INVALID_REQUEST", InvalidRequestError, say.invalid],
  ["extension", "AGENT_UNAVAILABLE", AgentNotStartedError, say.notStarted],
  ["extension", "HOST_UNAVAILABLE", AgentNotInstalledError, say.notInstalled],
  ["extension", "EXTENSION_UNAVAILABLE", AgentUnreachableError, say.extensionStopped],
  ["extension", "INVALID_REPLY", InvalidReplyError, say.invalidReply],
  ["extension", "*", AgentFailureError, say.failure],

  // RFC 6455: 1009, the message is too big to process.
  ["close", 1009, TooLargeError, say.tooLarge],
  ["close", "*", AgentUnreachableError, say.unreachable],
];

// The typed error of a family's code; `text` is the agent's own words, kept in `message`.
export function errorOf(family, code, text = "", reply = null) {
  const rows = errorTable.filter((row) => row[0] === family && String(row[1]) === String(code));
  const row = rows.find((r) => r[4] && r[4].test(text)) || rows.find((r) => !r[4])
    || errorTable.find((r) => r[0] === family && r[1] === "*")
    || [family, code, AgentFailureError, say.failure];
  const [, , Type, words, , named] = row;
  return new Type(named ?? code, text || `${family} ${code}`, typeof words === "function" ? words(text) : words, reply);
}

function invalidReply(what, reply = null) {
  return new InvalidReplyError("INVALID_REPLY", String(what).slice(0, 200), say.invalidReply, reply);
}

// The typed error of a command-protocol reply (WebSocket, extension) or a /crypto reply (HTTP),
// or null when it succeeded. A reply without the protocol's shape is an InvalidReplyError.
export function errorOfReply(reply, family = "command") {
  if (!reply || typeof reply !== "object" || Array.isArray(reply))
    return invalidReply("not a JSON object", reply);
  if (family === "command" && typeof reply.action !== "string" && "requestID" in reply && "type" in reply) {
    // A native action's reply.
    if (reply.type !== "error")
      return typeof reply.type === "string" && reply.data && typeof reply.data === "object" ? null
        : invalidReply("a native action's reply without its data", reply);
    const data = reply.data && typeof reply.data === "object" ? reply.data : {};
    return errorOf("action", data.code, typeof data.message === "string" ? data.message : "", reply);
  }
  const code = Number.isInteger(reply.errorCode) ? reply.errorCode : reply.result;
  if (!Number.isInteger(code) || (reply.status !== "success" && reply.status !== "error"))
    return invalidReply(`no ${family} result: ${JSON.stringify(reply)}`, reply);
  if (code === 0 && reply.status === "success")
    return null;
  const comments = typeof reply.comments === "string" ? reply.comments : "";
  // "error" with 0 names no cause.
  return code === 0 ? invalidReply("status error with code 0", reply) : errorOf(family, code, comments, reply);
}

export function errorOfTransport(code, message) {
  return errorOf("extension", code, message);
}

function timeoutError(what, ms) {
  return new TimeoutError("TIMEOUT", `${what} took longer than ${ms} ms`, say.timeout);
}

// What became of each call the page may give up, by the signal its requests are sent with (a call's
// own, and those of the calls it makes, share one): whether a request that may sign has gone to the
// agent.
const callFates = new WeakMap();

// Marks `signal`'s call as one whose signature request went to the agent: given up from now on, the
// token may have signed for it.
function signatureSent(signal, what) {
  const fate = signal && callFates.get(signal);
  if (fate && /sign/i.test(what) && !/verif/i.test(what))
    fate.signatureSent = true;
}

// `signal`, when given, is the call's: its AbortedError says whether the token may have signed.
function abortedError(reason, signal) {
  const sent = !!(signal && callFates.get(signal)?.signatureSent);
  const error = sent
    ? new AbortedError("ABORTED_AFTER_SENDING", "The page withdrew a signature request the agent had",
      say.abortedAfterSending)
    : new AbortedError("ABORTED", "The page withdrew the request", say.aborted);
  if (reason !== undefined)
    error.cause = reason;
  return error;
}

// `promise`, or AbortedError as soon as `signal` aborts.
function unlessAborted(promise, signal) {
  if (!signal)
    return promise;
  let onAbort;
  const aborted = new Promise((_, reject) => {
    onAbort = () => reject(abortedError(signal.reason, signal));
    if (signal.aborted)
      onAbort();
    else
      signal.addEventListener("abort", onAbort, { once: true });
  });
  return Promise.race([promise, aborted]).finally(() => signal.removeEventListener("abort", onAbort));
}

// A browser starts the extension of an OrvoTokenManager installed while it was open only when it
// starts again (the page cannot tell an extension not started from none): a page that finds neither
// the extension nor the agent says so.
function browserRestart() {
  return /\bFirefox\//.test(globalThis.navigator?.userAgent ?? "") ? say.restartFirefox : say.restartBrowser;
}

// A plain http page of this computer (a developer's): the loopback is its own address space, which
// the browser never gates. An https one may be a public page's stand-in (a browser told to take
// the loopback as public), which is gated: it is not taken for one.
function pageOnLoopback() {
  const host = globalThis.location?.hostname ?? "";
  return globalThis.location?.protocol === "http:"
    && (/^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i.test(host) || host.endsWith(".localhost"));
}

// A page inside another page's frame, where the extension's content script does not run (it speaks
// for a tab's own page alone): such a page is told so, never to install an extension it may have.
function pageInFrame() {
  const win = globalThis.window;
  return !!win && win.self !== win.top;
}

function unreachable(message) {
  return new AgentUnreachableError("UNREACHABLE", message, say.unreachable);
}

function withTimeout(promise, ms, what, onTimeout = () => {}) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => {
      onTimeout();
      reject(timeoutError(what, ms));
    }, ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// For the page's developer, in a TooLargeError's message: the customer cannot choose it.
const detachedHint = "; a document of digestThresholdBytes or more signs over its digest, of any size, where the page " +
  "has WebCrypto (a secure context) or names hash: \"GOST R 34.11-94\"";

function checkSize(text, limit) {
  // UTF-8 bytes, counted without copying: a character below U+0080 is one byte, below U+0800
  // two, a surrogate pair four, any other three.
  if (text.length * 3 <= limit)
    return;
  let bytes = 0;
  for (let i = 0; i < text.length; ++i) {
    const c = text.charCodeAt(i);
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c >= 0xd800 && c < 0xdc00 ? (++i, 4) : 3;
  }
  if (bytes > limit)
    throw new TooLargeError("MESSAGE_TOO_LARGE", `${bytes} bytes, over ${limit}${detachedHint}`, say.tooLarge);
}

// ---- Transports ---------------------------------------------------------------------------------

// Request ids unique in the page, whichever client or copy of this module asks: the extension
// refuses an id that is still waiting.
const idPrefix = `orvo-${Math.random().toString(36).slice(2, 10)}`;
let nextId = 1;

// Through the browser extension: the page posts to its own window; the extension answers there.
export class ExtensionTransport {
  constructor(win = globalThis.window) {
    this.name = "extension";
    this.window = win;
    this.waiting = new Map();
    this.listener = (event) => {
      const data = event.data;
      if (event.source !== this.window || !data || data.channel !== extensionChannel)
        return;
      if (data.type === "pong" || data.type === "ready")
        this.version = data.version;
      if (data.type === "ready")
        this.resend();
      const request = this.waiting.get(data.id);
      if (!request)
        return;
      if (data.type === "progress") {
        callQuietly(request.onProgress, { stage: "sending", done: Number(data.sent), total: Number(data.total) });
        return;
      }
      if (data.type !== "reply")
        return;
      this.waiting.delete(data.id);
      if (data.error && typeof data.error === "object")
        request.reject(errorOfTransport(data.error.code, String(data.error.message ?? "")));
      else if (typeof data.reply === "string")
        request.resolve(data.reply);
      else
        request.reject(invalidReply("the extension's reply holds no text"));
    };
    this.window.addEventListener("message", this.listener);
  }

  // Whether the extension runs in this page: its mark on the document, or an answer to a ping (or
  // its "ready", posted when its content script comes late).
  async detect(ms = 300) {
    const marked = () => this.window.document?.documentElement?.hasAttribute("data-orvo-extension");
    if (marked())
      return true;
    this.version = undefined;
    this.window.postMessage({ channel: extensionChannel, type: "ping" }, this.window.location.origin);
    const started = Date.now();
    while (this.version === undefined && !marked() && Date.now() - started < ms)
      await new Promise((resolve) => setTimeout(resolve, 25));
    return this.version !== undefined || !!marked();
  }

  // The reply's text. `text` is the message's JSON when the caller has it already; `onProgress` hears
  // how many of its bytes the extension has passed on. A request whose time ran out, or that
  // `signal` or close() gave up, is withdrawn: the agent closes its dialog, as for a WebSocket that
  // closed.
  send(message, ms, { text, onProgress, signal } = {}) {
    if (signal?.aborted)
      return Promise.reject(abortedError(signal.reason, signal));
    const id = `${idPrefix}-${nextId++}`;
    const request = { id, message: text ?? message, onProgress };
    const answer = new Promise((resolve, reject) => this.waiting.set(id, Object.assign(request, { resolve, reject })));
    this.window.postMessage({ channel: extensionChannel, type: "request", id, message: request.message },
      this.window.location.origin);
    const onAbort = () => this.withdraw(request.id)?.reject(abortedError(signal.reason, signal));
    signal?.addEventListener("abort", onAbort, { once: true });
    return withTimeout(answer, ms, "The extension's request", () => this.withdraw(request.id))
      .finally(() => signal?.removeEventListener("abort", onAbort));
  }

  // The waiting request `id`, taken back: the extension tells the agent.
  withdraw(id) {
    const request = this.waiting.get(id);
    if (!request)
      return null;
    this.waiting.delete(id);
    this.window.postMessage({ channel: extensionChannel, type: "cancel", id }, this.window.location.origin);
    return request;
  }

  // A "ready" while requests wait comes from a content script that started after they were posted
  // and never saw them: Firefox may start the extension twice, the first one's requests going
  // nowhere. Each is withdrawn from the first and posted again under a new id (a content script
  // refuses an id it still holds); a first one still alive hears every request anyway.
  resend() {
    const origin = this.window.location.origin;
    for (const [id, request] of [...this.waiting]) {
      this.waiting.delete(id);
      this.window.postMessage({ channel: extensionChannel, type: "cancel", id }, origin);
      request.id = `${idPrefix}-${nextId++}`;
      this.waiting.set(request.id, request);
      this.window.postMessage({ channel: extensionChannel, type: "request", id: request.id, message: request.message },
        origin);
    }
  }

  close() {
    for (const id of [...this.waiting.keys()])
      this.withdraw(id)?.reject(abortedError());
    this.window.removeEventListener("message", this.listener);
  }
}

// How much of a message the WebSocket has sent, told every tenth of a second until all is out
// (its characters, which for the module's messages are its bytes).
function watchSending(socket, total, onProgress) {
  const watch = setInterval(() => {
    const done = Math.max(0, total - (socket.bufferedAmount ?? 0));
    callQuietly(onProgress, { stage: "sending", done, total });
    if (done >= total)
      clearInterval(watch);
  }, 100);
  return watch;
}

// A page's callback: its own fault does not stop the module's work.
function callQuietly(callback, value) {
  try {
    callback?.(value);
  } catch {
    // The page's own fault.
  }
}

// One WebSocket connection per request: replies of requests in flight may come in any order.
export class WebSocketTransport {
  constructor(url, WebSocketClass = globalThis.WebSocket) {
    this.name = "websocket";
    this.url = url;
    this.WebSocket = WebSocketClass;
    // How each request in flight is given up: its connection closed, its promise rejected.
    this.givingUp = new Set();
  }

  // The reply's text; `text` and `onProgress` as the extension's. A request whose time ran out, or
  // that `signal` or close() gave up, closes its connection, which withdraws it.
  send(message, ms, { text, onProgress, signal } = {}) {
    if (signal?.aborted)
      return Promise.reject(abortedError(signal.reason, signal));
    let socket;
    let watch;
    let giveUp;
    const answer = new Promise((resolve, reject) => {
      socket = new this.WebSocket(this.url);
      giveUp = (reason) => {
        socket.close();
        reject(abortedError(reason, signal));
      };
      let reply = null;
      socket.onopen = () => {
        const sent = text ?? JSON.stringify(message);
        socket.send(sent);
        if (onProgress)
          watch = watchSending(socket, sent.length, onProgress);
      };
      socket.onmessage = (event) => {
        reply = String(event.data);
        // A busy reply may be the agent's refusal of a message over its cap, which closes with
        // 1009 right after it: the close tells which.
        if (/"errorCode":\s*-1\b/.test(reply) && busyWords.test(reply)) {
          setTimeout(() => {
            resolve(reply);
            socket.close();
          }, 1000);
          return;
        }
        resolve(reply);
        socket.close();
      };
      socket.onerror = () => reply === null && reject(unreachable(`no answer on ${this.url}`));
      socket.onclose = (event) => {
        if (event.code === 1009)
          reject(errorOf("close", 1009, `${this.url} closed 1009`));
        else if (reply !== null)
          resolve(reply);
        else
          reject(errorOf("close", event.code, `${this.url} closed ${event.code}`));
      };
    });
    const onAbort = () => giveUp?.(signal.reason);
    signal?.addEventListener("abort", onAbort, { once: true });
    if (giveUp)
      this.givingUp.add(giveUp);
    return withTimeout(answer, ms, "The WebSocket request", () => socket && socket.close())
      .finally(() => {
        clearInterval(watch);
        signal?.removeEventListener("abort", onAbort);
        this.givingUp.delete(giveUp);
      });
  }

  close() {
    for (const giveUp of [...this.givingUp])
      giveUp();
  }
}

// The HTTP families: one request, its status and text.
export class HTTPTransport {
  constructor(url, fetchFunction = (...args) => globalThis.fetch(...args)) {
    this.name = "http";
    this.url = url.replace(/\/$/, "");
    this.fetch = fetchFunction;
    // The requests in flight, for close(): an aborted fetch ends its connection, which withdraws it.
    this.inFlight = new Set();
  }

  async request(method, path, body, ms, signal) {
    if (signal?.aborted)
      throw abortedError(signal.reason, signal);
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), ms);
    let givenUp = null;
    const giveUp = (reason) => {
      givenUp = abortedError(reason, signal);
      controller.abort();
    };
    const onAbort = () => giveUp(signal.reason);
    signal?.addEventListener("abort", onAbort, { once: true });
    this.inFlight.add(giveUp);
    try {
      const answer = await this.fetch(this.url + path, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : body,
        signal: controller.signal,
        // Chromium then asks the user for the loopback permission instead of refusing.
        targetAddressSpace: "loopback",
      });
      return { status: answer.status, text: await answer.text() };
    } catch (error) {
      if (givenUp)
        throw givenUp;
      if (controller.signal.aborted)
        throw timeoutError("The HTTP request", ms);
      throw unreachable(String(error));
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      this.inFlight.delete(giveUp);
    }
  }

  close() {
    for (const giveUp of [...this.inFlight])
      giveUp();
  }
}

// The parsed JSON of an HTTP answer, or the typed error of the envelope every family answers
// before a route ({"code", "message"} with a status), or an InvalidReplyError.
function readHTTP({ status, text }, family) {
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    body = undefined;
  }
  if (!body || typeof body !== "object" || Array.isArray(body)) {
    if (status === 413)
      return { error: errorOf("http", "413 ERROR", "413") };
    if (status === 429)
      return { error: errorOf("http", "429 ERROR", "429") };
    return { error: invalidReply(`HTTP ${status}: ${text}`) };
  }
  if (typeof body.code === "string" && typeof body.message === "string") {
    const own = family === "api" && errorTable.some((row) => row[0] === "api" && row[1] === body.code);
    return { error: own ? errorOf("api", body.code, body.message, body)
      : errorOf("http", `${status} ${body.code}`, body.message, body) };
  }
  return { body };
}

// "granted", "prompt", "denied", or "unknown" where the browser has no such permission.
export async function loopbackPermission(nav = globalThis.navigator) {
  try {
    return (await nav.permissions.query({ name: "loopback-network" })).state;
  } catch {
    return "unknown";
  }
}

// ---- Large documents: signed over their digest --------------------------------------------------
//
// A detached signature of a document of `digestThresholdBytes` (1 MiB by default) or more is made
// over the digest the page computes: the agent signs a CMS whose signed attributes carry it, and the
// document itself never leaves the page. The digest is the signing key's: SHA-256 (WebCrypto) for an
// RSA key, GOST R 34.11-94 with the CryptoPro hash parameters (below) for an O'z DSt key. The key is
// read from the certificate the page named and listed itself, or from an earlier CMS of that key;
// when it is not known, the document is sent whole as before, and the agent hashes it.

export const digestThresholdBytes = 1024 * 1024;

// GOST R 34.11-94's CryptoPro hash S-box (RFC 4357), row 0 substituting the lowest nibble.
const gostSbox = [
  [0xA, 0x4, 0x5, 0x6, 0x8, 0x1, 0x3, 0x7, 0xD, 0xC, 0xE, 0x0, 0x9, 0x2, 0xB, 0xF],
  [0x5, 0xF, 0x4, 0x0, 0x2, 0xD, 0xB, 0x9, 0x1, 0x7, 0x6, 0x3, 0xC, 0xE, 0xA, 0x8],
  [0x7, 0xF, 0xC, 0xE, 0x9, 0x4, 0x1, 0x0, 0x3, 0xB, 0x5, 0x2, 0x6, 0xA, 0x8, 0xD],
  [0x4, 0xA, 0x7, 0xC, 0x0, 0xF, 0x2, 0x8, 0xE, 0x1, 0x6, 0x5, 0xD, 0xB, 0x9, 0x3],
  [0x7, 0x6, 0x4, 0xB, 0x9, 0xC, 0x2, 0xA, 0x1, 0x8, 0x0, 0xE, 0xF, 0xD, 0x3, 0x5],
  [0x7, 0x6, 0x2, 0x4, 0xD, 0x9, 0xF, 0x0, 0xA, 0x1, 0x5, 0xB, 0x8, 0xE, 0xC, 0x3],
  [0xD, 0xE, 0x4, 0x1, 0x7, 0x0, 0x5, 0xA, 0x3, 0xC, 0x8, 0xF, 0x6, 0x2, 0x9, 0xB],
  [0x1, 0x3, 0xA, 0x9, 0x5, 0xB, 0x4, 0xF, 0x8, 0x6, 0x7, 0xE, 0xD, 0x0, 0x2, 0xC],
];

// The S-boxes and the 11-bit rotation of a GOST 28147-89 round, one table per byte of the word.
const gostTables = (() => {
  const t = new Uint32Array(1024);
  for (let b = 0; b < 4; ++b)
    for (let x = 0; x < 256; ++x) {
      const v = ((gostSbox[2 * b + 1][x >> 4] << 4) | gostSbox[2 * b][x & 15]) << (8 * b);
      t[256 * b + x] = ((v << 11) | (v >>> 21)) >>> 0;
    }
  return t;
})();

// psi is linear over the state's sixteen 16-bit words: psi^n is, for each output word, a set of
// input words XORed. The new chaining value is psi^74(s) ^ psi^62(m) ^ psi^61(h).
function psiPower(rounds) {
  const x = Array.from({ length: 16 }, (_, i) => 1 << i);
  for (let n = 0; n < rounds; ++n) {
    const next = x[0] ^ x[1] ^ x[2] ^ x[3] ^ x[12] ^ x[15];
    x.shift();
    x.push(next);
  }
  return x;
}
// For each output word, the flat list of (source, word) pairs it XORs: source 0 s, 1 m, 2 h.
const gostMix = (() => {
  const maps = [psiPower(74), psiPower(62), psiPower(61)];
  const lists = [];
  for (let out = 0; out < 16; ++out) {
    const list = [];
    for (let source = 0; source < 3; ++source)
      for (let word = 0; word < 16; ++word)
        if ((maps[source][out] >> word) & 1)
          list.push(source * 16 + word);
    lists.push(Uint8Array.from(list));
  }
  return lists;
})();
const gostC3 = [0xff00ff00, 0xff00ff00, 0x00ff00ff, 0x00ff00ff, 0x00ffff00, 0xff0000ff, 0x000000ff, 0xff00ffff];

// GOST R 34.11-94 with the CryptoPro hash parameters, as the agent's engine hashes for O'z DSt
// keys (RFC 4357 byte order: byte 0 least significant). update() as often as needed, then digest().
export class GostR341194 {
  constructor() {
    this.h = new Uint32Array(8);
    this.sum = new Uint32Array(8);
    this.pending = new Uint8Array(32);
    this.pendingBytes = 0;
    this.length = 0;
    // Scratch, kept so that megabytes make no garbage.
    this.m = new Uint32Array(8);
    this.keys = new Uint32Array(32);
    this.s = new Uint32Array(8);
    this.words = new Uint16Array(48);
    this.u = new Uint32Array(8);
    this.v = new Uint32Array(8);
  }

  update(bytes) {
    let at = 0;
    this.length += bytes.length;
    if (this.pendingBytes) {
      const take = Math.min(32 - this.pendingBytes, bytes.length);
      this.pending.set(bytes.subarray(0, take), this.pendingBytes);
      this.pendingBytes += take;
      at = take;
      if (this.pendingBytes < 32)
        return this;
      this.block(this.pending, 0);
      this.pendingBytes = 0;
    }
    for (; at + 32 <= bytes.length; at += 32)
      this.block(bytes, at);
    this.pending.set(bytes.subarray(at), 0);
    this.pendingBytes = bytes.length - at;
    return this;
  }

  digest() {
    if (this.pendingBytes) {
      this.pending.fill(0, this.pendingBytes);
      this.block(this.pending, 0);
    }
    const lengthBlock = new Uint32Array(8);
    lengthBlock[0] = (this.length * 8) >>> 0;
    lengthBlock[1] = Math.floor(this.length / 2 ** 29) >>> 0;
    this.compress(lengthBlock);
    this.compress(this.sum);
    const out = new Uint8Array(32);
    for (let i = 0; i < 8; ++i)
      for (let j = 0; j < 4; ++j)
        out[4 * i + j] = this.h[i] >>> (8 * j);
    return out;
  }

  block(bytes, at) {
    const m = this.m;
    let carry = 0;
    for (let i = 0; i < 8; ++i) {
      const p = at + 4 * i;
      const word = (bytes[p] | (bytes[p + 1] << 8) | (bytes[p + 2] << 16) | (bytes[p + 3] << 24)) >>> 0;
      m[i] = word;
      const total = this.sum[i] + word + carry;
      this.sum[i] = total >>> 0;
      carry = total > 0xffffffff ? 1 : 0;
    }
    this.compress(m);
  }

  compress(m) {
    const { h, keys, s, u, v, words } = this;
    u.set(h);
    v.set(m);
    for (let i = 0; i < 4; ++i) {
      if (i > 0) {
        transformA(u);
        if (i === 2)
          for (let j = 0; j < 8; ++j)
            u[j] ^= gostC3[j];
        transformA(v);
        transformA(v);
      }
      // P: byte 8i + j of u ^ v becomes byte i + 4j of the key.
      for (let j = 0; j < 8; ++j) {
        const word = j >> 2, shift = 8 * (j & 3);
        const w0 = u[word] ^ v[word], w2 = u[2 + word] ^ v[2 + word];
        const w4 = u[4 + word] ^ v[4 + word], w6 = u[6 + word] ^ v[6 + word];
        keys[8 * i + j] = (((w0 >>> shift) & 0xff) | (((w2 >>> shift) & 0xff) << 8) |
          (((w4 >>> shift) & 0xff) << 16) | (((w6 >>> shift) & 0xff) << 24)) >>> 0;
      }
    }
    for (let i = 0; i < 4; ++i)
      encryptBlock(keys, 8 * i, h, s, 2 * i);
    for (let i = 0; i < 8; ++i) {
      words[2 * i] = s[i];
      words[2 * i + 1] = s[i] >>> 16;
      words[16 + 2 * i] = m[i];
      words[17 + 2 * i] = m[i] >>> 16;
      words[32 + 2 * i] = h[i];
      words[33 + 2 * i] = h[i] >>> 16;
    }
    for (let i = 0; i < 8; ++i) {
      let low = 0, high = 0;
      const lowList = gostMix[2 * i], highList = gostMix[2 * i + 1];
      for (let k = 0; k < lowList.length; ++k)
        low ^= words[lowList[k]];
      for (let k = 0; k < highList.length; ++k)
        high ^= words[highList[k]];
      h[i] = (low | (high << 16)) >>> 0;
    }
  }
}

function transformA(x) {
  const a = x[0] ^ x[2], b = x[1] ^ x[3];
  x.copyWithin(0, 2);
  x[6] = a;
  x[7] = b;
}

// GOST 28147-89 encryption of the words input[at], input[at + 1] under keys[k..k + 7] into out,
// its 32 rounds written out (the first 24 take the key in order, the last 8 reversed).
function encryptBlock(keys, k, input, out, at) {
  const t = gostTables;
  const k0 = keys[k], k1 = keys[k + 1], k2 = keys[k + 2], k3 = keys[k + 3];
  const k4 = keys[k + 4], k5 = keys[k + 5], k6 = keys[k + 6], k7 = keys[k + 7];
  let a = input[at], b = input[at + 1], w;
  w = (a + k0) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k1) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k2) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k3) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k4) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k5) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k6) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k7) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k0) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k1) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k2) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k3) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k4) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k5) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k6) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k7) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k0) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k1) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k2) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k3) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k4) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k5) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k6) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k7) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k7) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k6) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k5) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k4) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k3) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k2) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (a + k1) >>> 0; b ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  w = (b + k0) >>> 0; a ^= t[w & 0xff] ^ t[256 | ((w >>> 8) & 0xff)] ^ t[512 | ((w >>> 16) & 0xff)] ^ t[768 | (w >>> 24)];
  out[at] = b >>> 0;
  out[at + 1] = a >>> 0;
}

// The document's bytes in pieces: read from a Blob, or cut from bytes, so that hashing them can
// tell how far it got and let the page move between pieces.
async function* documentPieces(document, piece = 4 * 1024 * 1024) {
  if (typeof Blob !== "undefined" && document instanceof Blob) {
    for (let at = 0; at < document.size; at += piece)
      yield new Uint8Array(await document.slice(at, at + piece).arrayBuffer());
    return;
  }
  const bytes = documentBytes(document);
  for (let at = 0; at < bytes.byteLength; at += piece)
    yield bytes.subarray(at, at + piece);
}

function documentBytes(document) {
  if (typeof document === "string")
    return new TextEncoder().encode(document);
  if (document instanceof ArrayBuffer)
    return new Uint8Array(document);
  if (ArrayBuffer.isView(document))
    return new Uint8Array(document.buffer, document.byteOffset, document.byteLength);
  throw new InvalidRequestError("INVALID_DOCUMENT", "a document is a string, bytes or a Blob", say.invalid);
}

async function wholeBytes(document) {
  if (typeof Blob !== "undefined" && document instanceof Blob)
    return new Uint8Array(await document.arrayBuffer());
  return documentBytes(document);
}

// The document's bytes in a buffer of this module's own, which the page cannot change.
async function ownBytes(document) {
  const bytes = await wholeBytes(document);
  return typeof document === "string" || (typeof Blob !== "undefined" && document instanceof Blob)
    ? bytes : bytes.slice();
}

function documentSize(document) {
  if (typeof document === "string")
    return null; // its UTF-8 length is counted when it is encoded
  if (typeof Blob !== "undefined" && document instanceof Blob)
    return document.size;
  return documentBytes(document).byteLength;
}

// The digest of a document, as the named hash: "SHA-256" or "GOST R 34.11-94". `onProgress` hears
// {stage: "hashing", done, total} in bytes; GOST's, hashed here, piece by piece.
export async function documentDigest(document, hash, onProgress) {
  if (typeof document === "string")
    document = documentBytes(document);
  const total = typeof Blob !== "undefined" && document instanceof Blob ? document.size : documentBytes(document).byteLength;
  const told = (done) => callQuietly(onProgress, { stage: "hashing", done, total });
  told(0);
  if (hash === "GOST R 34.11-94") {
    const gost = new GostR341194();
    let done = 0;
    for await (const bytes of documentPieces(document, 1024 * 1024)) {
      gost.update(bytes);
      told(done += bytes.byteLength);
      // The page's own work runs between pieces.
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    return gost.digest();
  }
  const whole = typeof Blob !== "undefined" && document instanceof Blob
    ? await blobBytes(document, told) : documentBytes(document);
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest("SHA-256", whole));
  told(total);
  return digest;
}

// A Blob's bytes, read piece by piece: its reading is told, which for a large file on a disk is
// most of the time WebCrypto's one-call SHA-256 takes.
async function blobBytes(blob, told) {
  const whole = new Uint8Array(blob.size);
  let done = 0;
  for await (const bytes of documentPieces(blob, 4 * 1024 * 1024)) {
    whole.set(bytes, done);
    told(done += bytes.byteLength);
  }
  return whole;
}

// The hash a certificate's key signs with, read from its DER (Base64): the algorithm of its
// subjectPublicKeyInfo. null for a key the agent signs no digest for, or a DER that does not read.
export function keyHashOf(certificateBase64) {
  try {
    const der = Uint8Array.from(atob(certificateBase64), (c) => c.charCodeAt(0));
    const item = derItem(der);
    const tbs = item(item(0).start);
    let at = tbs.start;
    if (der[at] === 0xa0)
      at = item(at).end;
    for (let skip = 0; skip < 5; ++skip) // serial, signature, issuer, validity, subject
      at = item(at).end;
    const oid = item(item(item(at).start).start);
    if (oid.tag !== 0x06)
      return null;
    return keyHashes[oidText(der.subarray(oid.start, oid.end))] ?? null;
  } catch {
    return null;
  }
}

// Reads the DER item at an offset: its tag and where its content starts and ends.
function derItem(der) {
  return (at) => {
    let length = der[at + 1], header = 2;
    if (length & 0x80) {
      const count = length & 0x7f;
      length = 0;
      for (let i = 0; i < count; ++i)
        length = length * 256 + der[at + 2 + i];
      header += count;
    }
    if (at + header + length > der.length)
      throw new RangeError("DER past its end");
    return { tag: der[at], start: at + header, end: at + header + length };
  };
}

function oidText(bytes) {
  const parts = [Math.floor(bytes[0] / 40), bytes[0] % 40];
  for (let i = 1, value = 0; i < bytes.length; ++i) {
    value = value * 128 + (bytes[i] & 0x7f);
    if (!(bytes[i] & 0x80)) {
      parts.push(value);
      value = 0;
    }
  }
  return parts.join(".");
}

// The hash a CMS SignedData (Base64 DER) names in its digestAlgorithms, as keyHashOf names it; null
// when it does not read.
export function cmsDigestHash(cmsBase64) {
  try {
    const der = Uint8Array.from(atob(cmsBase64), (c) => c.charCodeAt(0));
    const item = derItem(der);
    const signedData = item(item(item(item(0).start).end).start); // ContentInfo, its [0], SignedData
    const algorithms = item(item(signedData.start).end); // after the version
    const oid = item(item(algorithms.start).start);
    return oid.tag === 0x06 ? digestHashes[oidText(der.subarray(oid.start, oid.end))] ?? null : null;
  } catch {
    return null;
  }
}

// The hash of the first signerInfo of a CMS SignedData (DER), by its digestAlgorithm; null when it
// does not read or names another.
function firstSignerHash(cms) {
  try {
    const { item, encapsulated, signedData } = signedDataParts(cms);
    let at = encapsulated.end;
    while (at < signedData.end && (cms[at] === 0xa0 || cms[at] === 0xa1)) // certificates, crls
      at = item(at).end;
    const signerInfos = item(at);
    const signerInfo = item(signerInfos.start);
    if (signerInfos.tag !== 0x31 || signerInfos.start === signerInfos.end || signerInfo.tag !== 0x30)
      return null;
    const sid = item(item(signerInfo.start).end); // after the version
    const oid = item(item(sid.end).start);
    return oid.tag === 0x06 ? digestHashes[oidText(cms.subarray(oid.start, oid.end))] ?? null : null;
  } catch {
    return null;
  }
}

// The parts of a CMS ContentInfo (DER) down to its encapsulated content's type, as attachContent and
// detachContent take it apart and join it again.
function signedDataParts(cms) {
  const item = derItem(cms);
  const outer = item(0);
  const contentType = item(outer.start);
  const explicit = item(contentType.end);
  const signedData = item(explicit.start);
  const version = item(signedData.start);
  const digestAlgorithms = item(version.end);
  const encapsulated = item(digestAlgorithms.end);
  const dataType = item(encapsulated.start);
  const wellFormed = outer.tag === 0x30 && contentType.tag === 0x06 && explicit.tag === 0xa0 && signedData.tag === 0x30
    && encapsulated.tag === 0x30 && dataType.tag === 0x06 && outer.end === cms.length;
  return { item, outer, contentType, explicit, signedData, digestAlgorithms, encapsulated, dataType, wellFormed };
}

// The ContentInfo of `parts` with its encapsulated content (after the content type) made of
// `inner`, the lengths around it written anew (DER, definite lengths, as the agent writes them).
function withEncapsulated(cms, parts, inner) {
  const { outer, contentType, signedData, digestAlgorithms, encapsulated, dataType } = parts;
  const dataTypeBytes = cms.subarray(encapsulated.start, dataType.end);
  const innerLength = inner.reduce((sum, part) => sum + part.length, 0);
  const encapsulatedHeader = derHeader(0x30, dataTypeBytes.length + innerLength);
  const before = cms.subarray(signedData.start, digestAlgorithms.end); // version, digestAlgorithms
  const after = cms.subarray(encapsulated.end, signedData.end); // certificates, signerInfos
  const signedDataLength = before.length + encapsulatedHeader.length + dataTypeBytes.length + innerLength + after.length;
  const signedDataHeader = derHeader(0x30, signedDataLength);
  const explicitHeader = derHeader(0xa0, signedDataHeader.length + signedDataLength);
  const typeBytes = cms.subarray(outer.start, contentType.end);
  const outerLength = typeBytes.length + explicitHeader.length + signedDataHeader.length + signedDataLength;
  const pieces = [derHeader(0x30, outerLength), typeBytes, explicitHeader, signedDataHeader, before,
    encapsulatedHeader, dataTypeBytes, ...inner, after];
  const out = new Uint8Array(pieces.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of pieces) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// The attached CMS (DER) of `content` made from the agent's detached CMS of its digest (DER): the
// encapsulated content gets the content as an [0] OCTET STRING and the lengths around it grow, as
// the agent writes an attached CMS itself (DER, definite lengths). null when the CMS does not read
// as a detached SignedData.
export function attachContent(cms, content) {
  try {
    const parts = signedDataParts(cms);
    const { explicit, signedData, outer, encapsulated, dataType } = parts;
    if (!parts.wellFormed || dataType.end !== encapsulated.end || explicit.end !== outer.end
      || signedData.end !== explicit.end)
      return null;
    const octetHeader = derHeader(0x04, content.byteLength);
    const contentHeader = derHeader(0xa0, octetHeader.length + content.byteLength);
    return withEncapsulated(cms, parts, [contentHeader, octetHeader, content]);
  } catch {
    return null;
  }
}

// The other way: an attached CMS (DER) as the detached one of its content, and the content, as
// attachContent would have joined them; null when it does not read as an attached SignedData whose
// content is one OCTET STRING.
export function detachContent(cms) {
  try {
    const parts = signedDataParts(cms);
    const { item, encapsulated, dataType } = parts;
    if (!parts.wellFormed || dataType.end === encapsulated.end)
      return null;
    const wrapped = item(dataType.end);
    const octets = item(wrapped.start);
    if (wrapped.tag !== 0xa0 || octets.tag !== 0x04 || wrapped.end !== encapsulated.end || octets.end !== wrapped.end)
      return null;
    return { detached: withEncapsulated(cms, parts, []), content: cms.subarray(octets.start, octets.end) };
  } catch {
    return null;
  }
}

// A DER tag and length, the length in its fewest bytes.
function derHeader(tag, length) {
  if (length < 0x80)
    return Uint8Array.of(tag, length);
  const bytes = [];
  for (let rest = length; rest > 0; rest = Math.floor(rest / 256))
    bytes.unshift(rest % 256);
  return Uint8Array.of(tag, 0x80 | bytes.length, ...bytes);
}

// The digest algorithms of the CMS the agent makes: RSA keys', and O'z DSt keys' (the O'z DSt
// algorithm, whose hash is GOST R 34.11-94).
const digestHashes = {
  "2.16.840.1.101.3.4.2.1": "SHA-256",
  "1.2.860.3.15.1.3.2.1.1": "GOST R 34.11-94",
};

// The request's member for a digest of each hash.
const digestFields = {
  "SHA-256": "sha256Digest",
  "GOST R 34.11-94": "gostDigest",
};

const keyHashes = {
  "1.2.840.113549.1.1.1": "SHA-256",
  "1.2.860.1.7.3": "GOST R 34.11-94",
  "1.2.860.3.15.1.1.2.1": "GOST R 34.11-94",
};

// The browser's own encoder where it has one; else in pieces of a multiple of 3 bytes, whose Base64
// texts join into the whole's.
function base64OfBytes(bytes) {
  if (typeof bytes.toBase64 === "function")
    return bytes.toBase64();
  const pieces = [];
  for (let at = 0; at < bytes.length; at += 3 * 8192)
    pieces.push(btoa(String.fromCharCode.apply(null, bytes.subarray(at, at + 3 * 8192))));
  return pieces.join("");
}

function bytesOfBase64(text) {
  if (typeof Uint8Array.fromBase64 === "function")
    return Uint8Array.fromBase64(text);
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

function plainThumbprint(text) {
  return String(text ?? "").replace(/[\s:]/g, "").toUpperCase();
}

// ---- The client ---------------------------------------------------------------------------------

export class OrvoClient {
  constructor(options = {}) {
    this.options = {
      httpURL: "http://127.0.0.1:6210",
      webSocketURLs: ["ws://127.0.0.1:8181", "ws://127.0.0.1:13589"],
      transports: ["extension", "websocket", "http"],
      findTimeoutMs: 3000, // each loopback transport's getVersion while finding the agent
      extensionTimeoutMs: extensionStartTimeoutMs, // the extension's, which may start the host and agent
      onStatus: null, // called with "starting" while the extension starts the agent, then "ready"
      timeoutMs: 15000, // a call that needs no person
      userTimeoutMs: 300000, // a call that may wait for the consent or PIN dialog
      maxMessageBytes,
      // A detached signature of a document this large or larger is made over its digest.
      digestThresholdBytes,
      ...options,
    };
    // "en", "ru" or "uz" for the customer's words (customerLanguage()); else the browser's language.
    if (options.language)
      chosenLanguage = options.language;
    this.transport = null;
  }

  // Finds the agent: the first transport that answers getVersion. When none does, the error
  // tells the cause: the extension's own (the program is not installed, or could not start),
  // else the browser's loopback permission when it is not granted (PermissionDeniedError; a
  // browser without that permission reads "unknown"), else AgentUnreachableError. A plain http
  // page served from the loopback is not gated (the browser still reads "prompt" there): it hears
  // that the agent does not answer.
  async connect({ signal } = {}) {
    if (signal)
      return this.withdrawable(signal, () => this.connect());
    if (this.transport)
      return this.transport;
    try {
      return await this.findAgent();
    } catch (error) {
      // The page's notice of "starting" ends either way.
      this.status("unreachable");
      throw error;
    }
  }

  async findAgent() {
    const permission = await this.loopbackGate();
    let last = null;
    let extensionError = null;
    let extensionPresent = false;
    // A page loaded as Firefox started runs before the extension's content script, which comes
    // seconds later: once the others failed, the extension is looked for again.
    const kinds = [...this.options.transports];
    if (kinds.includes("extension"))
      kinds.push("late extension");
    for (const listed of kinds) {
      if (listed === "late extension" && extensionPresent)
        continue;
      const kind = listed === "late extension" ? "extension" : listed;
      for (const transport of await this.candidates(kind, permission)) {
        extensionPresent ||= kind === "extension";
        try {
          const reply = await this.find(transport);
          this.transport = transport;
          this.version = reply.version;
          this.status("ready");
          return transport;
        } catch (error) {
          last = error;
          if (kind === "extension")
            extensionError = error;
        }
        transport.close();
      }
    }
    if (extensionError instanceof TimeoutError)
      extensionError = new AgentNotStartedError("TIMEOUT", extensionError.message, say.notAnswering);
    // The extension is there but the program behind it is not: that is what the user must fix.
    if (extensionError instanceof AgentNotInstalledError || extensionError instanceof AgentNotStartedError)
      throw extensionError;
    const framed = !extensionPresent && pageInFrame();
    const words = (text) => extensionPresent ? text
      : framed ? text + say.openInTab : text.replace(/\.$/, say.orInstallExtension);
    const onLoopback = pageOnLoopback();
    const restart = extensionPresent || onLoopback || framed ? "" : browserRestart();
    if (permission === "denied")
      throw new PermissionDeniedError("PERMISSION_DENIED", "loopback-network denied", words(say.loopbackDenied) + restart);
    // Not granted (yet): Chromium refuses loopback requests of a public page at once, Firefox holds
    // them until the user answers its prompt, so the loopback's failure is the permission's. The
    // state is read again: the user may have answered the prompt meanwhile.
    const now = await this.loopbackGate();
    const unanswered = !last || last instanceof AgentUnreachableError || last instanceof TimeoutError;
    if (unanswered && (now === "prompt" || now === "denied"))
      throw new PermissionDeniedError(now === "denied" ? "PERMISSION_DENIED" : "PERMISSION_NOT_GRANTED",
        `loopback-network ${now}`, words(say.loopbackNotGranted) + restart);
    if (extensionError instanceof OrvoError)
      throw extensionError;
    let failure = last instanceof OrvoError && !(last instanceof TimeoutError) ? last : unreachable("no transport answered");
    if (onLoopback && failure instanceof AgentUnreachableError)
      failure = new AgentUnreachableError(failure.code, failure.message, say.unreachableOnLoopback, failure.reply);
    else if (framed && failure instanceof AgentUnreachableError)
      failure = new AgentUnreachableError(failure.code, failure.message, say.unreachableInFrame + say.openInTab,
        failure.reply);
    throw restart && failure instanceof AgentUnreachableError
      ? new failure.constructor(failure.code, failure.message, failure.englishMessage + restart, failure.reply)
      : failure;
  }

  // The loopback permission as it gates this page: a plain http page served from the loopback is
  // not gated, whatever the browser reads ("prompt" there), so its failures are the agent's.
  async loopbackGate() {
    return pageOnLoopback() ? "unknown" : loopbackPermission();
  }

  // getVersion on one transport while finding the agent. The extension's first answer may wait for
  // the host and the agent to start: the client says "starting" meanwhile.
  async find(transport) {
    const message = { function: "getVersion" };
    if (transport.name !== "extension")
      return this.exchange(transport, message, this.options.findTimeoutMs);
    const notice = setTimeout(() => this.status("starting"), startingNoticeMs);
    try {
      return await this.exchange(transport, message, this.options.extensionTimeoutMs);
    } finally {
      clearTimeout(notice);
    }
  }

  status(state) {
    callQuietly(this.options.onStatus, state);
  }

  async candidates(kind, permission) {
    if (kind === "extension") {
      if (typeof window === "undefined")
        return [];
      const extension = new ExtensionTransport();
      if (await extension.detect())
        return [extension];
      extension.close();
      return [];
    }
    // The loopback transports are of no use once the browser denies them.
    if (permission === "denied")
      return [];
    if (kind === "websocket")
      return this.options.webSocketURLs.map((url) => new WebSocketTransport(url));
    if (kind === "http")
      return [new HTTPTransport(this.options.httpURL)];
    return [];
  }

  // A command-protocol reply's text read: the reply object, true/false for verifyCMS's bare
  // answer, or the typed error.
  readCommand(text, message, family = "command") {
    const verify = message.function === "verifyCMS" && family === "command";
    if (verify && !message.detail && (text === "True" || text === "False"))
      return text === "True";
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw invalidReply(text);
    }
    if (verify && message.detail) {
      if (!reply || typeof reply.valid !== "boolean" || typeof reply.verdict !== "string")
        throw errorOfReply(reply, family) || invalidReply(text, reply);
      return reply;
    }
    const error = errorOfReply(reply, family);
    if (error)
      throw error;
    return reply;
  }

  // One HTTP request of a family ("crypto", "api", "auth"): the answer's JSON, or its typed error.
  async http(method, path, body, { family, quick = false, timeoutMs, signal } = {}) {
    const transport = await this.httpTransport(path);
    const text = body === undefined ? undefined : JSON.stringify(body);
    if (text !== undefined)
      checkSize(text, this.options.maxMessageBytes);
    const ms = timeoutMs ?? (quick ? this.options.timeoutMs : this.options.userTimeoutMs);
    signatureSent(signal, path);
    const read = readHTTP(await transport.request(method, path, text, ms, signal), family);
    if (read.error)
      throw read.error;
    return read.body;
  }

  // The HTTP transport, also for a client that found the agent over the WebSocket: both are the
  // loopback, which the browser opened to the page. The extension carries no HTTP.
  async httpTransport(path) {
    const transport = await this.connect();
    if (transport.name === "http")
      return transport;
    if (transport.name === "websocket")
      return (this.loopbackHTTP ??= new HTTPTransport(this.options.httpURL));
    throw new NotSupportedError("NOT_SUPPORTED", `${path} over ${transport.name}`, say.notSupported);
  }

  // Sends one command-protocol message ({function: ..., ...}) and answers the agent's reply
  // object; a reply with an error code throws its typed error. Over HTTP the function is the
  // /crypto route. verifyCMS answers true or false.
  async call(message, { timeoutMs, onProgress, signal } = {}) {
    return this.withdrawable(signal, async (own) => {
      const transport = await this.connect();
      const quick = ["getVersion", "verifyCMS"].includes(message.function);
      return this.exchange(transport, message,
        timeoutMs ?? (quick ? this.options.timeoutMs : this.options.userTimeoutMs), onProgress, own);
    });
  }

  // A call the page may give up: `work` is given a signal that aborts with the page's `signal` or
  // with close(), and must pass it to every request it sends, which is then withdrawn from the
  // agent. The call rejects with AbortedError at once.
  async withdrawable(signal, work) {
    if (signal?.aborted)
      throw abortedError(signal.reason, signal);
    const own = new AbortController();
    // A call made inside another shares its fate: the outer call's rejection tells what was sent.
    callFates.set(own.signal, (signal && callFates.get(signal)) || { signatureSent: false });
    const onAbort = () => own.abort(signal.reason);
    signal?.addEventListener("abort", onAbort, { once: true });
    (this.calls ??= new Set()).add(own);
    // A page left gives up what it waits for: a browser may keep its connections open a while.
    if (!this.leaving && typeof window !== "undefined" && window.addEventListener) {
      this.leaving = () => this.close();
      window.addEventListener("pagehide", this.leaving);
    }
    try {
      return await unlessAborted(work(own.signal), own.signal);
    } finally {
      signal?.removeEventListener("abort", onAbort);
      this.calls.delete(own);
    }
  }

  // One command-protocol message on the given transport, its reply read.
  async exchange(transport, message, ms, onProgress, signal) {
    const text = JSON.stringify(message);
    checkSize(text, this.options.maxMessageBytes);
    signatureSent(signal, String(message.function));
    if (transport.name !== "http")
      return this.readCommand(await transport.send(message, ms, { text, onProgress, signal }), message);
    // HTTP checks a CMS on its /api/v1 route (/crypto/verifyCMS checks a raw signature); the
    // answer takes the command's shape: the verdict with `detail`, else true or false.
    if (message.function === "verifyCMS") {
      const read = readHTTP(await transport.request("POST", "/api/v1/verifyCMS", JSON.stringify({ cms: message.obj }), ms,
        signal), "api");
      if (read.error)
        throw read.error;
      if (typeof read.body?.valid !== "boolean" || typeof read.body?.verdict !== "string")
        throw invalidReply(JSON.stringify(read.body), read.body);
      return message.detail ? { valid: read.body.valid, verdict: read.body.verdict } : read.body.valid;
    }
    const { function: name, ...body } = message;
    const read = readHTTP(await transport.request("POST", `/crypto/${encodeURIComponent(name)}`, JSON.stringify(body), ms,
      signal), "crypto");
    if (read.error)
      throw read.error;
    const error = errorOfReply(read.body, "crypto");
    if (error)
      throw error;
    return read.body;
  }

  getVersion({ signal } = {}) {
    return this.call({ function: "getVersion" }, { signal }).then((reply) => reply.version);
  }

  // One native action ({action, requestID, params}) on the extension or the WebSocket: the reply's
  // data when its type is `type`, else its typed error.
  async action(transport, action, params, type, ms, signal) {
    const message = { action, requestID: `${idPrefix}-${nextId++}`, params };
    checkSize(JSON.stringify(message), this.options.maxMessageBytes);
    const text = await transport.send(message, ms, { signal });
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw invalidReply(text);
    }
    if (!reply || typeof reply !== "object" || !reply.data || typeof reply.data !== "object")
      throw invalidReply(text, reply);
    if (reply.type === "error")
      throw errorOf("action", reply.data.code, typeof reply.data.message === "string" ? reply.data.message : "", reply);
    if (reply.type !== type)
      throw invalidReply(text, reply);
    return reply.data;
  }

  // Logs in to the token. With `pin` (a page in the agent's trusted origins only) the agent logs in
  // with it, on the token of `slotID` or the first one; without, the agent shows its own PIN
  // window. Through the extension and the WebSocket the native `login` action; over HTTP
  // /auth/request or, with `pin`, /api/v1/login.
  async login({ pin, slotID, signal } = {}) {
    return this.withdrawable(signal, (own) => this.loggingIn(pin, slotID, own));
  }

  async loggingIn(pin, slotID, signal) {
    const transport = await this.connect();
    if (transport.name !== "http") {
      const params = {};
      if (pin !== undefined) {
        params.pin = pin;
        params.slotID = String(slotID ?? await this.firstSlot(transport, signal));
      }
      await this.action(transport, "login", params, "loggedIn", this.options.userTimeoutMs, signal);
      return true;
    }
    if (pin === undefined) {
      const answer = await this.http("POST", "/auth/request", undefined, { family: "auth", signal });
      if (answer.status === "ok" && answer.result === "true")
        return true;
      if (answer.status === "error" && ["string", "number"].includes(typeof answer.result))
        throw errorOf("auth", answer.result, String(answer.comment ?? answer.comments ?? ""), answer);
      throw invalidReply(JSON.stringify(answer), answer);
    }
    const slot = slotID ?? await this.firstSlot(transport, signal);
    const answer = await this.http("POST", "/api/v1/login", { slotID: slot, pin }, { family: "api", signal });
    if (answer.success !== true)
      throw invalidReply(JSON.stringify(answer), answer);
    return true;
  }

  // The slot of the first inserted token, as a number; TokenMissingError when there is none.
  async firstSlot(transport, signal) {
    let tokens;
    if (transport.name === "http") {
      const listed = await this.http("GET", "/api/v1/tokens", undefined, { family: "api", signal });
      tokens = listed.tokens;
    } else {
      const data = await this.action(transport, "getTokens", {}, "tokens", this.options.userTimeoutMs, signal);
      try {
        tokens = JSON.parse(data.tokens);
      } catch {
        throw invalidReply(JSON.stringify(data), data);
      }
    }
    if (!Array.isArray(tokens))
      throw invalidReply(JSON.stringify(tokens));
    if (tokens.length === 0)
      throw new TokenMissingError("NO_TOKEN", "no token listed", say.tokenMissing);
    const slot = Number(tokens[0].slotID);
    if (!Number.isInteger(slot) || slot < 0)
      throw invalidReply(JSON.stringify(tokens[0]));
    return slot;
  }

  async logout({ signal } = {}) {
    return this.withdrawable(signal, (own) => this.loggingOut(own));
  }

  async loggingOut(signal) {
    const transport = await this.connect();
    if (transport.name !== "http") {
      await this.action(transport, "logout", {}, "loggedOut", this.options.userTimeoutMs, signal);
      return true;
    }
    const answer = await this.http("POST", "/api/v1/logout", undefined, { family: "api", signal });
    if (answer.success !== true)
      throw invalidReply(JSON.stringify(answer), answer);
    return true;
  }

  // Every certificate of the logged-in token (and, over the command protocol, the agent's kept
  // files), in one shape whichever transport carries it: {subject, issuer, serialNumber,
  // thumbprint, validFrom, validTo, certificate, hasPrivateKey, isActive}; `certificate` is the
  // Base64 DER where the transport gives it, `hasPrivateKey` and `isActive` (the certificate chosen
  // in the agent) where HTTP tells them, else null; the dates are as the transport writes them.
  async getCertificates({ signal } = {}) {
    return this.withdrawable(signal, (own) => this.listing(own));
  }

  async listing(signal) {
    const transport = await this.connect();
    if (transport.name === "http") {
      const answer = await this.http("GET", "/api/v1/certificates", undefined, { family: "api", signal });
      if (!Array.isArray(answer.certificates))
        throw invalidReply(JSON.stringify(answer), answer);
      return answer.certificates.map((c) => ({
        subject: c.subject, issuer: c.issuer, serialNumber: c.serialNumber, thumbprint: c.thumbprint,
        validFrom: c.validFrom, validTo: c.validTo, certificate: null,
        hasPrivateKey: typeof c.hasPrivateKey === "boolean" ? c.hasPrivateKey : null,
        isActive: typeof c.isActive === "boolean" ? c.isActive : null,
      }));
    }
    const reply = await this.call({ function: "getCertInfo" }, { signal });
    // A later signature with one of them knows its key's hash without asking again.
    for (const c of reply.certInfos || [])
      if (typeof c.pubCert === "string")
        this.rememberKeyHash(c.thumbprint, keyHashOf(c.pubCert));
    return (reply.certInfos || []).map((c) => ({
      subject: c.subject, issuer: c.issuer, serialNumber: c.serialnumber, thumbprint: c.thumbprint,
      validFrom: c.notbefore, validTo: c.notafter, certificate: c.pubCert ?? null, hasPrivateKey: null, isActive: null,
    }));
  }

  // `silent` and `pin` count only for a page listed in the agent's trusted origins; every other
  // page's signature goes through the agent's PIN dialog whatever it sends. The document is a text
  // (signed as its UTF-8 bytes), bytes or a Blob (sent as Base64 with `cms`, which HTTP does not
  // take: over HTTP they go on the loopback's WebSocket). A document of digestThresholdBytes or more
  // is signed over its digest, detached or attached (the document is then put into the CMS here).
  // `onProgress` hears of hashing and sending where they take a while.
  async sign(document, { signal, ...options } = {}) {
    return this.withdrawable(signal, (own) => this.signing(document, options, own));
  }

  async signing(document, { certificateThumbprint, detached = false, silent, pin, hash, onProgress } = {}, signal) {
    // Refused before a large document is hashed: the agent would find no digest it knows of.
    if (hash != null && !Object.hasOwn(digestFields, hash))
      throw new InvalidRequestError("INVALID_HASH", `the hash ${JSON.stringify(hash)}, not one of ${
        Object.keys(digestFields).join(" or ")}`, say.invalid);
    const message = { function: "signMSG", detached };
    if (certificateThumbprint)
      message.cert_thumb = certificateThumbprint;
    if (silent !== undefined)
      message.silent = silent;
    if (pin !== undefined)
      message.pin = pin;
    // Found first: an agent that does not answer is told once, before a large file is hashed.
    await this.connect();
    const overDigest = await this.digestMessage(document, certificateThumbprint, hash, onProgress, !detached);
    if (signal?.aborted)
      throw abortedError(signal.reason, signal);
    const cms = overDigest && await this.signDigest(message, overDigest, certificateThumbprint, signal);
    if (cms && detached)
      return cms;
    if (cms) {
      const attached = attachContent(bytesOfBase64(cms), overDigest.content);
      if (!attached)
        throw invalidReply("a CMS the document cannot be put into", cms);
      return base64OfBytes(attached);
    }
    return this.signWhole(document, message, onProgress, signal);
  }

  // The document itself in the message.
  async signWhole(document, message, onProgress, signal) {
    // Counted before anything is read or encoded: a file goes as Base64, 4 bytes for every 3.
    const size = documentSize(document);
    if (size !== null && Math.ceil(size / 3) * 4 > this.options.maxMessageBytes - messageRoom)
      throw new TooLargeError("MESSAGE_TOO_LARGE", `a file of ${size} bytes, over ${maxFileBytes}${detachedHint}`,
        say.tooLarge);
    if (size === null)
      checkSize(document, this.options.maxMessageBytes - messageRoom);
    // Found before a file is read and encoded: an agent that does not answer is told at once.
    const transport = await this.connect();
    if (typeof document === "string")
      message.obj = document;
    else
      Object.assign(message, { obj: base64OfBytes(await wholeBytes(document)), cms: true });
    const reply = message.cms && transport.name === "http"
      ? await this.overLoopbackWebSocket(message, onProgress, signal) : await this.call(message, { onProgress, signal });
    const cms = this.signed(reply);
    // The CMS names its key's hash: a later large signature with that certificate needs not send it whole.
    this.rememberKeyHash(message.cert_thumb, cmsDigestHash(cms));
    return cms;
  }

  // The detached CMS over the document's digest, which the agent signs always detached; null for a
  // kept file the agent signs with the openssl program, which takes no digest (the document is then
  // sent whole). Each digest goes named by its hash, and the agent signs the one of the key that
  // signs, or refuses: a digest is never signed under another hash's name.
  async signDigest(message, overDigest, certificateThumbprint, signal) {
    let cms;
    try {
      cms = this.signed(await this.call({ ...message, detached: true, ...overDigest.fields }, { signal }));
    } catch (error) {
      // A key whose hash was not sent is the agent's HASH_MISMATCH (errorTable), said as it came.
      if (error instanceof AgentFailureError && /whole documents only/.test(error.message))
        return null;
      throw error;
    }
    // The CMS names the key's own hash, one of those sent; the key's hash is kept for its next signature.
    const used = cmsDigestHash(cms);
    if (!overDigest.hashes.includes(used))
      throw invalidReply(`a CMS over a digest of another hash than ${overDigest.hashes.join(" or ")}`, cms);
    if (!overDigest.named)
      this.rememberKeyHash(certificateThumbprint, used);
    return cms;
  }

  // The hash of a certificate's key the client has seen listed; null when it has not.
  listedKeyHash(certificateThumbprint) {
    return (certificateThumbprint && this.keyHashes?.get(plainThumbprint(certificateThumbprint))) || null;
  }

  rememberKeyHash(certificateThumbprint, hash) {
    if (hash && plainThumbprint(certificateThumbprint))
      (this.keyHashes ??= new Map()).set(plainThumbprint(certificateThumbprint), hash);
  }

  signed(reply) {
    if (typeof reply.signedMsg !== "string" || reply.signedMsg === "")
      throw invalidReply("a signature reply without signedMsg", reply);
    return reply.signedMsg;
  }

  // The agent's check of an attached CMS (Base64 of its DER): {valid, verdict}, where verdict is
  // "trusted", "untrusted", "unchecked" (an algorithm the agent cannot check: not altered),
  // "invalid" or "malformed", the same on every transport: the command
  // protocol's verifyCMS, or over HTTP /api/v1/verifyCMS (the /crypto route of that name checks a
  // raw signature, not a CMS).
  async verify(cms, { signal } = {}) {
    return this.withdrawable(signal, (own) => this.verifying(cms, own));
  }

  async verifying(cms, signal) {
    const fields = (await this.verifyOverDigest(cms)) ?? { cms };
    const transport = await this.connect();
    if (transport.name !== "http") {
      const { cms: obj, ...rest } = fields;
      return this.call({ function: "verifyCMS", obj, ...rest, detail: true }, { signal });
    }
    const answer = await this.http("POST", "/api/v1/verifyCMS", fields, { family: "api", quick: true, signal });
    if (typeof answer.valid !== "boolean" || typeof answer.verdict !== "string")
      throw invalidReply(JSON.stringify(answer), answer);
    return { valid: answer.valid, verdict: answer.verdict };
  }

  // A large attached CMS (digestThresholdBytes of content or more, as sign() makes them) is checked
  // as its detached CMS and its content's digest, hashed here by the hash of its first signer (the
  // one the agent checks; a co-signed CMS lists other hashes too): {cms, digest}. Null when it is
  // smaller or does not read so, not even as Base64 (it is sent as it is, and the agent judges it).
  async verifyOverDigest(cms) {
    if (typeof cms !== "string" || cms.length / 4 * 3 < this.options.digestThresholdBytes)
      return null;
    let split;
    try {
      split = detachContent(bytesOfBase64(cms));
    } catch {
      return null;
    }
    if (!split || split.content.byteLength < this.options.digestThresholdBytes)
      return null;
    const hash = firstSignerHash(split.detached);
    if (!hash || (hash === "SHA-256" && !globalThis.crypto?.subtle))
      return null;
    return { cms: base64OfBytes(split.detached), digest: base64OfBytes(await documentDigest(split.content, hash)) };
  }

  // For a signature over the document's digest: {fields, hashes, named, content}, or null when the
  // document is below the threshold or cannot be hashed here (no WebCrypto for SHA-256): it is then
  // sent whole. The hash is the one the page named (`named`), else the key's when this client has
  // learned it (the certificate listed, or signed with before); else the document is hashed with
  // both hashes the agent's keys sign with, and the agent signs the one of the key that signs: no
  // certificate is listed first, and no signature is made twice. `content` holds the document's
  // bytes when `keep` asks (an attached signature puts them into the CMS).
  async digestMessage(document, certificateThumbprint, hash, onProgress, keep) {
    const threshold = this.options.digestThresholdBytes;
    const size = documentSize(document);
    if (size === null ? document.length * 3 < threshold : size < threshold)
      return null;
    const known = hash ?? this.listedKeyHash(certificateThumbprint);
    const hashes = known ? [known] : ["SHA-256", "GOST R 34.11-94"];
    if (hashes.includes("SHA-256") && !globalThis.crypto?.subtle)
      return null;
    // Read once for both hashes, or to be attached; a Blob hashed once goes through in pieces. Bytes
    // to be attached are copied: the page may reuse or transfer its buffer while the PIN dialog waits.
    const content = keep ? await ownBytes(document)
      : typeof document === "string" || hashes.length > 1 ? await wholeBytes(document) : document;
    const bytes = documentSize(content);
    if (bytes < threshold)
      return null;
    // WebCrypto hashes beside the module's GOST, whose progress is the one the page hears.
    const digests = await Promise.all(hashes.map((h) =>
      documentDigest(content, h, h === "SHA-256" && hashes.length > 1 ? undefined : onProgress)));
    const fields = { documentSize: bytes };
    hashes.forEach((h, i) => (fields[digestFields[h]] = base64OfBytes(digests[i])));
    return { fields, hashes, named: hash != null, content };
  }

  // A command HTTP does not take (signing bytes: its `cms` means co-signing a CMS), sent on the
  // loopback's WebSocket, which the browser opened to the page with the HTTP port.
  async overLoopbackWebSocket(message, onProgress, signal) {
    for (const url of this.options.webSocketURLs) {
      const socket = new WebSocketTransport(url);
      signatureSent(signal, String(message.function));
      try {
        return this.readCommand(await socket.send(message, this.options.userTimeoutMs, { onProgress, signal }), message);
      } catch (error) {
        if (!(error instanceof AgentUnreachableError))
          throw error;
      } finally {
        socket.close();
      }
    }
    throw new NotSupportedError("NOT_SUPPORTED", `${message.function} of bytes over HTTP`, say.bytesOverHTTP);
  }

  // Withdraws every call still waiting (each rejects with AbortedError; the agent closes its
  // dialogs and signs nothing more for them); the next call finds the agent again.
  close() {
    for (const call of [...(this.calls ?? [])])
      call.abort();
    this.transport?.close();
    this.transport = null;
  }
}
