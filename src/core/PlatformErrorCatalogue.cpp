/*
 * Looks up what error codes mean across several domains (the agent's own answer codes, PFX reader
 * statuses, errno values and PKCS#11 return values) in one constant table, and turns codes,
 * platform errors, exceptions and JSON answers into log text. Two maps are built once, on first
 * use: one indexes the rows by code alone and one by domain plus code. Lookups that know the
 * domain use the second map. The others fall back to the first and list every domain's meaning.
 * annotate() scans an answer's raw text for errorCode, result and a 0x number rather than parsing
 * it.
 */
#include "core/PlatformErrorCatalogue.h"

#include "core/AsciiCase.h"

#include <cerrno>
#include <cstdlib>
#include <cxxabi.h>
#include <map>
#include <memory>
#include <system_error>
#include <typeinfo>
#include <vector>

namespace orvo::PlatformErrorCatalogue
{

namespace
{

// clang-format off
constexpr Entry catalogue[] = {
    // The agent's own answer codes: each is the code of rows of the servers' error tables (the
    // /crypto and /auth errorCode, the commands' result), with every meaning it has there.
    { "OrvoApp", -1, "OrvoErrorCode.unknownError",
        "Refused without a code of its own — the agent is busy with waiting requests or questions, the message is "
        "over 16 MiB, token clearing is refused, or a certificate import failed (commands); signMSG silent with "
        "nobody logged in (/crypto).",
        "Отказ без собственного кода — агент занят ожидающими запросами или вопросами, сообщение больше 16 МиБ, "
        "очистка токена запрещена или импорт сертификата не удался (команды WebSocket); signMSG silent без "
        "выполненного входа (/crypto). Что именно — в тексте ответа." },
    { "OrvoApp", 0, "OrvoErrorCode.success", "Success — the operation completed without an error.",
        "Успех — операция выполнена без ошибок." },
    { "OrvoApp", 1, "errorCode 1",
        "A /crypto or /auth failure without a finer code — an unknown path, certificates already on the token "
        "(\"check cert\"), a PFX that could not be opened or stored (a wrong password included), another token "
        "than the one named, or the SMS gateway's refusal.",
        "Ошибка /crypto или /auth без более точного кода — неизвестный путь, на токене уже есть сертификаты "
        "(«check cert»), PFX не открыт или не записан (в том числе неверный пароль), вставлен не тот токен или "
        "отказ SMS-шлюза. Причина — в поле comments." },
    { "OrvoApp", 100, "errorCode 100",
        "Request refused before any work — the /crypto body or one of its fields is missing or wrong (PIN, "
        "container, certificate, post_address or an unknown bank server, HashKey's data), HashKey without a login, "
        "or a virtual token's PIN that could not be had.",
        "Запрос отклонён до начала работы — тело /crypto или его поле отсутствует или неверно (PIN, контейнер, "
        "сертификат, post_address или неизвестный сервер банка, данные HashKey), HashKey без входа либо не получен "
        "PIN виртуального токена. Проверьте запрос." },
    { "OrvoApp", 101, "OrvoErrorCode.tokenNotFound",
        "Token not found — no token (or none with the requested serial number) is connected, no token can be "
        "reached (pcscd not installed or not running; the text says how to start it), the token's certificates "
        "could not be listed, or HashKey's certificate is not on it.",
        "Токен не найден — токен (или токен с запрошенным серийным номером) не подключён, ни один токен недоступен "
        "(pcscd не установлен или не запущен; текст говорит, как его запустить), не прочитан список сертификатов "
        "токена или сертификата для HashKey на нём нет." },
    { "OrvoApp", 102, "OrvoErrorCode.tokenConnectionError",
        "Token or module error — the PKCS#11 module failed (its text and 0x code follow) or is not available, or "
        "the token failed during an import (commands); /crypto: the certificate service is missing, or the INN or "
        "PINFL the request names is not the certificate's.",
        "Ошибка токена или модуля — модуль PKCS#11 вернул ошибку (её текст и код 0x в ответе) или недоступен, либо "
        "токен дал сбой при импорте (команды WebSocket); /crypto: нет службы сертификатов или ИНН/ПИНФЛ из запроса "
        "не совпадает с сертификатом." },
    { "OrvoApp", 103, "errorCode 103",
        "Import refused (commands) — no logged-in session to import into, or the PFX password is wrong; /crypto "
        "getCertInfo: the token's certificates could not be read.",
        "Импорт отклонён (команды WebSocket) — нет сессии с выполненным входом или неверный пароль PFX; /crypto "
        "getCertInfo: не удалось прочитать сертификаты токена." },
    { "OrvoApp", 104, "OrvoErrorCode.certificateNotFound",
        "Certificate not found (commands) — no certificate with the serial number or thumbprint is on the token, or "
        "the token's certificate list could not be read.",
        "Сертификат не найден (команды WebSocket) — на токене нет сертификата с этим серийным номером или "
        "отпечатком, либо не прочитан список сертификатов токена." },
    { "OrvoApp", 105, "errorCode 105",
        "HashKey: there is data to sign, but the request names neither an INN nor a PINFL to check the certificate "
        "against.",
        "HashKey: данные для подписи есть, но в запросе нет ни ИНН, ни ПИНФЛ, с которыми сверить сертификат. "
        "Передайте inn или pinfl." },
    { "OrvoApp", 106, "OrvoErrorCode.signingFailed",
        "Signing failed (commands) — the token, the software key or the keychain produced no signature (the text "
        "is the signer's), or signing is not available.",
        "Ошибка подписи (команды WebSocket) — токен, программный ключ или хранилище ключей не дали подписи (текст — "
        "от подписывающей стороны), либо подпись недоступна." },
    { "OrvoApp", 107, "errorCode 107",
        "Token not present — getCertInfo with nobody logged in or no certificate chosen, while a token is "
        "connected.",
        "Токен не представлен — getCertInfo без выполненного входа или без выбранного сертификата при "
        "подключённом токене. Войдите и выберите сертификат." },
    { "OrvoApp", 108, "OrvoErrorCode.invalidRequest",
        "Invalid request (commands) — the text is not a JSON object, holds a value of the wrong type or more than "
        "the bounds, names no function, or lacks the data, serial number or PFX the command needs.",
        "Некорректный запрос (команды WebSocket) — текст не JSON-объект, значение неверного типа или сверх "
        "ограничений, нет function либо нет данных, серийного номера или PFX, нужных команде." },
    { "OrvoApp", 109, "OrvoErrorCode.notLoggedIn",
        "Not logged in (commands) — silent without a PIN while nobody is logged in.",
        "Вход не выполнен (команды WebSocket) — silent без PIN, когда никто не вошёл. Войдите и введите PIN." },
    { "OrvoApp", 110, "OrvoErrorCode.wrongPIN",
        "Wrong PIN — the token refused the PIN, a PIN outside the token's lengths was not tried (the text names "
        "them), or a virtual token's lockout text.",
        "Неверный PIN — токен отклонил PIN, PIN вне допустимой длины не пробовался (текст называет длины) или текст "
        "блокировки виртуального токена. После нескольких ошибок попытки приостанавливаются (код 112)." },
    { "OrvoApp", 111, "OrvoErrorCode.authenticationCancelled",
        "Cancelled — the user closed the PIN dialog, or denied or did not answer an untrusted page's request.",
        "Отменено — пользователь закрыл окно ввода PIN либо отклонил запрос недоверенной страницы или не ответил "
        "на него." },
    { "OrvoApp", 112, "OrvoErrorCode.pinLocked",
        "PIN not tried, one of two causes the text tells apart: the agent paused PIN entry from requests after 3 "
        "wrong PINs to keep the token from locking (it ends once the PIN is entered in the agent's PIN window or "
        "login screen), or the token's own PIN is locked (unlock it with the PUK or the administrator); for a "
        "virtual token, its lock and when it ends.",
        "PIN не пробовался, по одной из двух причин, которые различает текст: агент приостановил ввод PIN из "
        "запросов после 3 неверных PIN, чтобы токен не заблокировался (пауза кончается, когда PIN введён в окне PIN "
        "или на экране входа агента), или PIN самого токена заблокирован (разблокируйте PUK-кодом или у "
        "администратора); для виртуального токена — его блокировка и когда она кончится." },
    { "OrvoApp", 400, "errorCode 400",
        "Bad request (/crypto) — signMSG, verifyCMS or pfxToToken: the body is missing or not the expected JSON, "
        "there is nothing to sign, or data or signature is not Base64.",
        "Неверный запрос (/crypto) — signMSG, verifyCMS или pfxToToken: тела нет или это не ожидаемый JSON, нечего "
        "подписывать, либо данные или подпись не в Base64." },
    { "OrvoApp", 401, "errorCode 401",
        "Not authenticated (/crypto) — the route needs a logged-in token and there is none, or the bank server "
        "refused or did not confirm the user.",
        "Не авторизован (/crypto) — маршруту нужен токен с выполненным входом, а его нет, либо сервер банка "
        "отказал пользователю или не подтвердил его." },
    { "OrvoApp", 404, "errorCode 404",
        "Not found (/crypto) — the named certificate is on no token, no key waits for the certificate, or no "
        "virtual token holds the cert_sn.",
        "Не найдено (/crypto) — названного сертификата нет ни на одном токене, ни один ключ не ждёт этот сертификат "
        "или нет виртуального токена с таким cert_sn." },
    { "OrvoApp", 500, "errorCode 500",
        "Failed (/crypto) — signing, verification, reading the certificates, the keychain, a virtual token or the "
        "bank server failed (the text follows), or a service the route needs is missing.",
        "Сбой (/crypto) — не удались подпись, проверка, чтение сертификатов, хранилище ключей, виртуальный токен или "
        "сервер банка (текст в ответе), либо нет нужной маршруту службы. Приложите лог к обращению в поддержку." },
    { "OrvoApp", 501, "errorCode 501",
        "Not supported (/crypto) — co-signing an existing CMS (signMSG with cms: true), or a virtual certificate "
        "from the bank server.",
        "Не поддерживается (/crypto) — добавление подписи к существующей CMS (signMSG с cms: true) или виртуальный "
        "сертификат от сервера банка." },

    // The status numbers the PFX reader's texts carry (pfxToToken, importCert).
    { "OSStatus", -67673, "errSecInvalidData", "The file is not a PKCS#12 the agent can read.",
        "Файл не является читаемым PKCS#12 (PFX) — повреждён или другого формата." },
    { "OSStatus", -25293, "errSecAuthFailed", "The PKCS#12 password is wrong.",
        "Неверный пароль PKCS#12 (PFX)." },
    // POSIX error numbers as this system numbers them, for a caught system error (the endpoint log's
    // failure()).
    { "errno", EPERM, "EPERM", "Operation not permitted.", "Операция не разрешена — не хватает прав." },
    { "errno", ENOENT, "ENOENT", "No such file or directory.", "Нет такого файла или каталога; проверьте путь." },
    { "errno", EINTR, "EINTR", "The system call was interrupted.", "Системный вызов прерван сигналом; повторите." },
    { "errno", EIO, "EIO", "Input/output error — often a token or reader that was pulled out.",
        "Ошибка ввода-вывода — часто токен или считыватель извлечён во время операции." },
    { "errno", ENXIO, "ENXIO", "No such device or address.",
        "Устройство не настроено или отключено; переподключите токен." },
    { "errno", EBADF, "EBADF", "Bad file descriptor.", "Неверный файловый дескриптор." },
    { "errno", ENOMEM, "ENOMEM", "Cannot allocate memory.", "Не удалось выделить память." },
    { "errno", EACCES, "EACCES", "Permission denied.", "Доступ запрещён; проверьте права на файл или порт." },
    { "errno", EBUSY, "EBUSY", "Device or resource busy.", "Устройство или ресурс заняты другой программой." },
    { "errno", EEXIST, "EEXIST", "File exists.", "Файл уже существует." },
    { "errno", ENODEV, "ENODEV", "No such device.", "Устройство не найдено; переподключите токен или считыватель." },
    { "errno", EINVAL, "EINVAL", "Invalid argument.", "Недопустимый аргумент." },
    { "errno", ENFILE, "ENFILE", "Too many open files in the system.", "В системе открыто слишком много файлов." },
    { "errno", EMFILE, "EMFILE", "Too many open files in the process.",
        "Процесс открыл слишком много файлов; возможно, утечка соединений. Перезапустите агент." },
    { "errno", ENOSPC, "ENOSPC", "No space left on the device.", "На диске нет места; освободите место." },
    { "errno", EROFS, "EROFS", "Read-only file system.", "Файловая система доступна только для чтения." },
    { "errno", EPIPE, "EPIPE", "Broken pipe — the peer closed the connection while the agent was writing.",
        "Обрыв канала — клиент закрыл соединение, пока агент писал ответ." },
    { "errno", EAGAIN, "EAGAIN", "Resource temporarily unavailable.", "Ресурс временно недоступен; повторите позже." },
    { "errno", EINPROGRESS, "EINPROGRESS", "Operation now in progress.", "Операция уже выполняется." },
    { "errno", EMSGSIZE, "EMSGSIZE", "Message too long.", "Сообщение слишком длинное." },
    { "errno", EADDRINUSE, "EADDRINUSE", "Address already in use — another program listens on the agent's port.",
        "Адрес уже используется — порт агента занят другой программой (или второй копией агента). Освободите порт или "
        "смените его в настройках." },
    { "errno", EADDRNOTAVAIL, "EADDRNOTAVAIL", "Cannot assign the requested address.",
        "Не удаётся назначить запрошенный адрес." },
    { "errno", ENETDOWN, "ENETDOWN", "Network is down.", "Сеть не работает." },
    { "errno", ENETUNREACH, "ENETUNREACH", "Network is unreachable.", "Сеть недоступна; проверьте подключение." },
    { "errno", ENETRESET, "ENETRESET", "Network dropped the connection on reset.", "Сеть сбросила соединение." },
    { "errno", ECONNABORTED, "ECONNABORTED", "Software caused connection abort.", "Соединение прервано программно." },
    { "errno", ECONNRESET, "ECONNRESET", "Connection reset by peer.", "Соединение сброшено удалённой стороной." },
    { "errno", ENOBUFS, "ENOBUFS", "No buffer space available.", "Нет свободного места в буферах." },
    { "errno", EISCONN, "EISCONN", "Socket is already connected.", "Сокет уже подключён." },
    { "errno", ENOTCONN, "ENOTCONN", "Socket is not connected.", "Сокет не подключён." },
    { "errno", ESHUTDOWN, "ESHUTDOWN", "Cannot send after socket shutdown.",
        "Нельзя отправить данные после закрытия сокета." },
    { "errno", ETIMEDOUT, "ETIMEDOUT", "Operation timed out.", "Истекло время ожидания операции." },
    { "errno", ECONNREFUSED, "ECONNREFUSED",
        "Connection refused — nothing is listening on the target host:port (agent not running or wrong port).",
        "Соединение отклонено — на целевом порту никто не слушает (агент не запущен или неверный порт). Запустите "
        "агент и проверьте :6210." },
    { "errno", EHOSTUNREACH, "EHOSTUNREACH", "No route to host.", "Нет маршрута до узла." },
    { "errno", ECANCELED, "ECANCELED", "Operation cancelled.", "Операция отменена." },
    { "errno", EAFNOSUPPORT, "EAFNOSUPPORT", "The address family is not supported (for example IPv6 switched off).",
        "Семейство адресов не поддерживается (например, отключён IPv6)." },
    { "errno", EOPNOTSUPP, "EOPNOTSUPP", "The operation is not supported on the socket.",
        "Операция не поддерживается сокетом." },

    // PKCS#11 return values.
    { "PKCS#11", 0, "CKR_OK", "The function completed successfully.", "Функция PKCS#11 выполнена успешно." },
    { "PKCS#11", 1, "CKR_CANCEL", "The application cancelled the operation through a callback.",
        "Операция отменена приложением." },
    { "PKCS#11", 2, "CKR_HOST_MEMORY", "The host ran out of memory inside the PKCS#11 module.",
        "Модулю PKCS#11 не хватило памяти компьютера." },
    { "PKCS#11", 3, "CKR_SLOT_ID_INVALID", "The slot identifier is not valid — the reader was removed or renumbered.",
        "Неверный идентификатор слота — считыватель отключён или слоты перенумерованы. Обновите список токенов." },
    { "PKCS#11", 5, "CKR_GENERAL_ERROR", "An unrecoverable error occurred in the module or the token.",
        "Неустранимая ошибка модуля или токена. Переподключите токен." },
    { "PKCS#11", 6, "CKR_FUNCTION_FAILED", "The function could not be performed; the token gives no detail.",
        "Функция не выполнена; токен не сообщил подробностей. Повторите операцию." },
    { "PKCS#11", 7, "CKR_ARGUMENTS_BAD", "The arguments passed to the function are not valid.",
        "Функции PKCS#11 переданы неверные аргументы." },
    { "PKCS#11", 19, "CKR_ATTRIBUTE_VALUE_INVALID", "An attribute value in a template is not valid.",
        "Недопустимое значение атрибута в шаблоне объекта." },
    { "PKCS#11", 32, "CKR_DATA_INVALID", "The data to process is not valid for the mechanism.",
        "Данные не подходят для выбранного механизма." },
    { "PKCS#11", 33, "CKR_DATA_LEN_RANGE", "The length of the data is out of range for the mechanism.",
        "Длина данных вне допустимого для механизма диапазона." },
    { "PKCS#11", 48, "CKR_DEVICE_ERROR", "The token or reader reported a device error.",
        "Ошибка устройства — токен или считыватель сообщил о сбое. Переподключите токен." },
    { "PKCS#11", 49, "CKR_DEVICE_MEMORY", "The token has no memory left for the operation.",
        "На токене не хватает памяти. Удалите ненужные объекты." },
    { "PKCS#11", 50, "CKR_DEVICE_REMOVED", "The token was removed during the function.",
        "Токен извлечён во время операции. Вставьте токен и повторите." },
    { "PKCS#11", 80, "CKR_FUNCTION_CANCELED", "The function was cancelled in mid-run.",
        "Функция отменена во время выполнения." },
    { "PKCS#11", 84, "CKR_FUNCTION_NOT_SUPPORTED", "The module does not support this function.",
        "Модуль PKCS#11 не поддерживает эту функцию." },
    { "PKCS#11", 96, "CKR_KEY_HANDLE_INVALID", "The key handle is not valid.",
        "Неверный дескриптор ключа — ключ не найден в сессии." },
    { "PKCS#11", 99, "CKR_KEY_TYPE_INCONSISTENT", "The key type does not match the mechanism.",
        "Тип ключа не соответствует механизму." },
    { "PKCS#11", 104, "CKR_KEY_FUNCTION_NOT_PERMITTED", "The key's attributes do not allow this operation.",
        "Атрибуты ключа запрещают эту операцию (например, подпись)." },
    { "PKCS#11", 112, "CKR_MECHANISM_INVALID", "The mechanism is not supported by the token for this operation.",
        "Токен не поддерживает этот механизм для операции." },
    { "PKCS#11", 144, "CKR_OPERATION_ACTIVE", "Another operation is already active in the session.",
        "В сессии уже выполняется другая операция; повторите позже." },
    { "PKCS#11", 145, "CKR_OPERATION_NOT_INITIALIZED", "No operation of this kind was initialised in the session.",
        "Операция не была инициализирована в сессии." },
    { "PKCS#11", 160, "CKR_PIN_INCORRECT",
        "The PIN entered for the token is wrong; the token's wrong-attempt counter is decremented.",
        "Введён неверный PIN-код токена; счётчик неверных попыток уменьшен. Попросите пользователя ввести правильный "
        "PIN, пока попытки не исчерпаны." },
    { "PKCS#11", 161, "CKR_PIN_INVALID", "The new PIN contains characters the token does not accept.",
        "Новый PIN содержит недопустимые для токена символы." },
    { "PKCS#11", 162, "CKR_PIN_LEN_RANGE", "The new PIN is too long or too short.",
        "Длина нового PIN вне допустимого диапазона." },
    { "PKCS#11", 163, "CKR_PIN_EXPIRED", "The PIN has expired and must be changed.",
        "Срок действия PIN истёк; смените PIN." },
    { "PKCS#11", 164, "CKR_PIN_LOCKED", "The PIN is locked after too many wrong attempts.",
        "PIN заблокирован после слишком многих неверных попыток. Разблокируйте токен PUK-кодом." },
    { "PKCS#11", 176, "CKR_SESSION_CLOSED", "The session was closed during the function.",
        "Сессия закрыта во время выполнения функции." },
    { "PKCS#11", 179, "CKR_SESSION_HANDLE_INVALID",
        "The session handle is not valid — the session was closed or the token removed.",
        "Неверный дескриптор сессии — сессия закрыта или токен извлечён. Войдите снова." },
    { "PKCS#11", 181, "CKR_SESSION_READ_ONLY", "The session is read-only and cannot change objects.",
        "Сессия только для чтения и не может изменять объекты." },
    { "PKCS#11", 192, "CKR_SIGNATURE_INVALID", "The signature is not valid.", "Подпись недействительна." },
    { "PKCS#11", 224, "CKR_TOKEN_NOT_PRESENT", "No token is present in the slot.",
        "В слоте нет токена. Вставьте токен." },
    { "PKCS#11", 225, "CKR_TOKEN_NOT_RECOGNIZED", "The token in the slot is not recognised.",
        "Токен в слоте не распознан; проверьте драйвер." },
    { "PKCS#11", 226, "CKR_TOKEN_WRITE_PROTECTED", "The token is write-protected.", "Токен защищён от записи." },
    { "PKCS#11", 256, "CKR_USER_ALREADY_LOGGED_IN", "A user is already logged in to the token.",
        "Пользователь уже выполнил вход в токен." },
    { "PKCS#11", 257, "CKR_USER_NOT_LOGGED_IN", "The operation needs a logged-in user.",
        "Операция требует входа пользователя в токен. Введите PIN." },
    { "PKCS#11", 258, "CKR_USER_PIN_NOT_INITIALIZED", "The user PIN of the token has not been set.",
        "Пользовательский PIN токена не задан; инициализируйте токен." },
    { "PKCS#11", 259, "CKR_USER_TYPE_INVALID", "The user type is not valid.", "Недопустимый тип пользователя." },
    { "PKCS#11", 336, "CKR_BUFFER_TOO_SMALL", "The output buffer is too small for the result.",
        "Буфер для результата слишком мал." },
    { "PKCS#11", 400, "CKR_CRYPTOKI_NOT_INITIALIZED", "C_Initialize has not been called.",
        "Библиотека PKCS#11 не инициализирована (C_Initialize не вызван)." },
    { "PKCS#11", 401, "CKR_CRYPTOKI_ALREADY_INITIALIZED", "C_Initialize was already called in this process.",
        "Библиотека PKCS#11 уже инициализирована в этом процессе." },

};
// clang-format on

struct Maps {
    // Every row with a given code, across all domains, in table order. Code 400 holds the OrvoApp
    // row and then CKR_CRYPTOKI_NOT_INITIALIZED, so a lookup without a domain has to list both.
    std::map<std::int64_t, std::vector<const Entry*>> byCode;
    // One row per "domain|code" key. A later row with the same domain and code would replace the
    // earlier one here, while both would stay in byCode.
    std::map<std::string, const Entry*, std::less<>> byDomainCode;
};

std::string domainCodeKey(std::string_view domain, std::int64_t code)
{
    // The build and every lookup must make the key this same way, or finds miss: ("PKCS#11", 160)
    // gives "PKCS#11|160".
    return std::string(domain) + "|" + std::to_string(code);
}

const Maps& maps()
{
    // Built once, on the first lookup; C++ runs a function-local static's initializer once even
    // when threads reach it together. The stored pointers point into the static table, so they
    // stay valid for the program's life.
    static const Maps built = [] {
        Maps m;
        for (const auto& entry : catalogue) {
            m.byCode[entry.code].push_back(&entry);
            // A repeated domain and code overwrites here. byCode only appends, so the two maps
            // could then disagree on how many rows a code has.
            m.byDomainCode[domainCodeKey(entry.domain, entry.code)] = &entry;
        }
        return m;
    }();
    return built;
}

std::string symbolAndText(const Entry& entry)
{
    // The text every lookup hands back: the row's symbol, a dash and its Russian text, e.g.
    // "CKR_PIN_LOCKED — " followed by that row's Russian sentence.
    return std::string(entry.symbol) + " — " + std::string(entry.ru);
}

bool isCatalogueDomain(std::string_view domain)
{
    // A linear scan over the table. Only a domain with at least one row counts, so
    // describe(PlatformError) never restricts a lookup to a domain the table lacks.
    for (const auto& entry : catalogue)
        if (entry.domain == domain)
            return true;
    return false;
}

// The row of the domain with the code, none in another domain.
const Entry* rowOf(std::string_view domain, std::int64_t code)
{
    // No fallback to other domains here, unlike describe(code, domain); callers that must not mix
    // domains use this.
    const auto& m = maps();
    const auto it = m.byDomainCode.find(domainCodeKey(domain, code));
    return it == m.byDomainCode.end() ? nullptr : it->second;
}

std::string typeName(const std::type_info& type)
{
    int status = 0;
    // __cxa_demangle allocates the readable name with malloc, so the unique_ptr frees it with
    // std::free on every path, including the early return of the mangled name.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    // Status 0 means success. On any failure the raw name from type_info is kept, so the log never
    // shows an empty type.
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

// none: no usable occurrence of the key; invalid: digits that overflow long long; number: a value
// was stored.
enum class Found { none, invalid, number };

// The first `"<key>"\s*:\s*(-?\d+)` in the text.
Found findNumberMember(std::string_view text, std::string_view key, std::int64_t& value)
{
    // A text search, not a JSON parse: the key matches at any nesting depth, and the first
    // occurrence followed by a colon and digits wins.
    const std::string quoted = "\"" + std::string(key) + "\"";
    // Each rejected occurrence resumes one character further on. A key that appears as a string
    // value ("errorCode",) or with a non-number value ("errorCode": null) is passed over, and a
    // later occurrence may still match.
    for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
        std::size_t i = at + quoted.size();
        while (i < text.size() && isAsciiSpace(text[i]))
            ++i;
        // No colon after the quoted key means this occurrence is not a member name, e.g. it is the
        // text of a string value.
        if (i >= text.size() || text[i] != ':')
            continue;
        ++i;
        while (i < text.size() && isAsciiSpace(text[i]))
            ++i;
        const std::size_t start = i;
        // An optional minus, then at least one digit. A lone "-" or "-x" makes this occurrence
        // skipped rather than read as 0.
        if (i < text.size() && text[i] == '-')
            ++i;
        const std::size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        if (i == digits)
            continue;
        // Example: `"result" : -12,` starts at '-', stops at ',' and gives the number "-12".
        const std::string number(text.substr(start, i - start));
        errno = 0;
        char* end = nullptr;
        const long long parsed = std::strtoll(number.c_str(), &end, 10);
        // strtoll clamps and sets ERANGE outside the long long range, so a 20-digit number is
        // reported invalid rather than clamped. errno is cleared first because strtoll does not
        // reset it on success.
        if (errno == ERANGE || end != number.c_str() + number.size())
            return Found::invalid;
        // value is written only here, so on none and invalid the caller keeps its own initial
        // value.
        value = parsed;
        return Found::number;
    }
    return Found::none;
}

// The first `0x[0-9A-Fa-f]{2,8}` in the text.
std::optional<std::int64_t> findHexNumber(std::string_view text)
{
    // Every "0x" is tried in turn. In "code 0x1, 0x000000A0" the first is skipped (one digit) and
    // 160 is returned.
    for (std::size_t at = text.find("0x"); at != std::string_view::npos; at = text.find("0x", at + 1)) {
        std::size_t i = at + 2;
        // At most 8 hex digits are taken, so "0x123456789" yields 0x12345678, and the value stays
        // below 2^32: stoull cannot overflow.
        while (i < text.size() && i - (at + 2) < 8 && isAsciiHexDigit(text[i]))
            ++i;
        // Fewer than two hex digits ("0x", "0xG", "0x5") is not taken as a code.
        if (i - (at + 2) < 2)
            continue;
        // The loop above only let hex digits through, so stoull sees a valid base-16 string of 2
        // to 8 digits.
        return std::int64_t(std::stoull(std::string(text.substr(at + 2, i - at - 2)), nullptr, 16));
    }
    return std::nullopt;
}

std::string upperHex(std::int64_t value)
{
    // Digits are prepended one nibble at a time: 160 gives "0" and then "A0". The do/while makes 0
    // print as "0" rather than as an empty string. A negative value would print as the 16 digits
    // of its two's complement.
    static constexpr char digits[] = "0123456789ABCDEF";
    auto v = std::uint64_t(value);
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v);
    return out;
}

} // namespace

std::span<const Entry> entries()
{
    // The whole table in its written order, for callers that list every row; the span views the
    // static array, so it never dangles.
    return catalogue;
}

// With a domain that has a row for the code, that row alone. Otherwise every row with the code,
// whatever its domain; nullopt when no row has it.
std::optional<std::string> describe(std::int64_t code, std::optional<std::string_view> domain)
{
    const auto& m = maps();
    // A domain without a matching row is not an error: the lookup goes on by code alone.
    if (domain) {
        if (auto it = m.byDomainCode.find(domainCodeKey(*domain, code)); it != m.byDomainCode.end())
            return symbolAndText(*it->second);
    }
    auto it = m.byCode.find(code);
    // The empty check guards the vector, although the build only creates an entry when it appends
    // a row.
    if (it == m.byCode.end() || it->second.empty())
        return std::nullopt;
    // A single row gives the same text as a domain lookup, without naming the domain.
    if (it->second.size() == 1)
        return symbolAndText(*it->second.front());
    // Several rows are joined with " | ", and each one names its domain. Code 400 with no domain
    // gives "OrvoApp/errorCode 400: … | PKCS#11/CKR_CRYPTOKI_NOT_INITIALIZED: …".
    std::string joined;
    for (const Entry* entry : it->second) {
        if (!joined.empty())
            joined += " | ";
        joined += std::string(entry->domain) + "/" + std::string(entry->symbol) + ": " + std::string(entry->ru);
    }
    return joined;
}

std::string describe(const PlatformError& error)
{
    // Example: a PKCS#11 error with code 160 gives "CKR_PIN_INCORRECT — " and its Russian text,
    // followed by "  [PKCS#11 160]". The bracket keeps the raw domain and number in every case.
    std::optional<std::string_view> domain;
    // A domain the table does not know is dropped, so its code is then looked up across all the
    // table's domains.
    if (isCatalogueDomain(error.domain))
        domain = error.domain;
    // The error's own description is used only when no row matched at all.
    std::string text = describe(error.code, domain).value_or(error.description);
    // With neither a row nor a description, a placeholder keeps the line from starting with the
    // bracket.
    if (text.empty())
        text = "(no description)";
    return text + "  [" + error.domain + " " + std::to_string(error.code) + "]";
}

std::string describe(const std::exception& error)
{
    // Only std::system_error carries a code to look up. Other exceptions go on to their what()
    // text below.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const auto& code = system->code();
        std::string text;
        // The generic and system categories hold errno values on POSIX. Any other category's
        // numbers mean something else, so they keep what().
        if (code.category() == std::generic_category() || code.category() == std::system_category()) {
            // rowOf rather than describe: an errno number must not be read as a PKCS#11 or agent
            // code that has the same value.
            if (const Entry* row = rowOf("errno", code.value()))
                text = symbolAndText(*row);
        }
        if (text.empty())
            text = system->what();
        // The bracket names the category, e.g. "[generic 32]", because the same number means
        // different things in different categories.
        return text + "  [" + code.category().name() + " " + std::to_string(code.value()) + "]";
    }
    std::string text = error.what();
    if (text.empty())
        text = "(no description)";
    // An exception without a code gets its demangled type and 0 in the bracket, e.g. "bad message
    // [std::runtime_error 0]".
    return text + "  [" + typeName(typeid(error)) + " 0]";
}

// Returns nullopt when nothing in the answer is recognised, so a caller can log the answer as it
// is.
std::optional<std::string> annotate(std::string_view responseJSON)
{
    std::vector<std::string> notes;
    // Set even when the number has no row in the table, so an unknown nonzero code still lets the
    // 0x search run.
    bool carriesErrorCode = false;

    std::int64_t errorCode = 0;
    // Searched once, before the loop, because the result pass needs it to tell whether errorCode
    // reported success.
    const Found errorFound = findNumberMember(responseJSON, "errorCode", errorCode);
    // errorCode comes first, so its note precedes the note for result.
    for (const std::string_view key : { std::string_view("errorCode"), std::string_view("result") }) {
        std::int64_t value = 0;
        Found found = Found::none;
        if (key == "errorCode") {
            found = errorFound;
            value = errorCode;
        } else {
            // An answer that says errorCode 0 succeeded, whatever its result holds (one answer
            // family reports success as result 1).
            if (errorFound == Found::number && errorCode == 0)
                continue;
            // result is still read when errorCode is absent, not a number, or nonzero.
            found = findNumberMember(responseJSON, key, value);
        }
        // An absent, non-numeric or overflowing member, or a zero, adds no note and does not mark
        // the answer as an error.
        if (found != Found::number || value == 0)
            continue;
        carriesErrorCode = true;
        // Only the agent's own row: the same number in another domain means something else.
        if (const Entry* row = rowOf("OrvoApp", value))
            notes.push_back(std::string(key) + "=" + std::to_string(value) + ": " + symbolAndText(*row));
    }

    // A 0x number is read as a token return code only in an answer that reports an error:
    // successful answers carry Base64 and other data in which "0x.." occurs by chance.
    if (carriesErrorCode) {
        // Only the first well-formed 0x number is tried. For {"errorCode":110,"comments":"failed
        // 0x000000A0"} the notes are "errorCode=110: OrvoErrorCode.wrongPIN — …" and then "PKCS#11
        // 0xA0: CKR_PIN_INCORRECT — …".
        if (auto hex = findHexNumber(responseJSON)) {
            // Only a PKCS#11 row counts: a hex number that matches no return value adds nothing.
            if (const Entry* row = rowOf("PKCS#11", *hex))
                notes.push_back("PKCS#11 0x" + upperHex(*hex) + ": " + symbolAndText(*row));
        }
    }

    // An error code with no row and no matching 0x number also ends here, as nullopt.
    if (notes.empty())
        return std::nullopt;
    std::string joined;
    for (const auto& note : notes) {
        // Notes are separated by "  ·  " in the order they were found: errorCode, result, then
        // PKCS#11.
        if (!joined.empty())
            joined += "  ·  ";
        joined += note;
    }
    return joined;
}

} // namespace orvo::PlatformErrorCatalogue
