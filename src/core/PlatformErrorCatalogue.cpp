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
    // The agent's own answer codes.
    { "OrvoApp", -1, "OrvoErrorCode.unknownError",
        "Unknown error — the agent could not classify the failure; signMSG also answers it when no user is logged in.",
        "Неизвестная ошибка — агент не смог определить причину сбоя; так же signMSG отвечает, когда вход не выполнен. "
        "Смотрите соседние записи лога." },
    { "OrvoApp", 0, "OrvoErrorCode.success", "Success — the operation completed without an error.",
        "Успех — операция выполнена без ошибок." },
    { "OrvoApp", 1, "errorCode:1 (raw literal — default in the /crypto response builders; NOT a named constant)",
        "Generic failure — the default code of the /crypto error answers when the handler names no specific code.",
        "Общая ошибка — код по умолчанию в ответах /crypto, когда обработчик не указал точный код. Причину ищите в "
        "поле comments/message." },
    { "OrvoApp", 100, "errorCode:100 (raw literal in HTTPServerService; NOT a named constant)",
        "Request rejected by the HTTP server — the body is missing or malformed, or a required field (post_address, "
        "PIN) is empty.",
        "Запрос отклонён HTTP-сервером — тела нет, оно некорректно или пусто обязательное поле (post_address, PIN). "
        "Проверьте формат запроса." },
    { "OrvoApp", 101, "OrvoErrorCode.tokenNotFound",
        "Token not found — no slot holds a token, or the token with the requested serial number is not connected.",
        "Токен не найден — ни в одном слоте нет токена или токен с запрошенным серийным номером не подключён. Вставьте "
        "токен и повторите." },
    { "OrvoApp", 102, "OrvoErrorCode.tokenConnectionError",
        "Token connection error — the PKCS#11 module could not be loaded or initialised, or no session could be "
        "opened.",
        "Ошибка связи с токеном — не удалось загрузить или инициализировать модуль PKCS#11 либо открыть сессию. "
        "Переподключите токен и проверьте драйвер." },
    { "OrvoApp", 103, "OrvoErrorCode.authenticationFailed",
        "Authentication failed — the token login or the decryption of a PFX was refused (wrong password, token error).",
        "Ошибка аутентификации — вход в токен или расшифровка PFX отклонены (неверный пароль, ошибка токена). "
        "Проверьте PIN или пароль." },
    { "OrvoApp", 104, "OrvoErrorCode.certificateNotFound",
        "Certificate not found on the token — lookup by thumbprint / serial number / PINFL (WebSocket getCertificate, "
        "signMSG) returned nothing.",
        "Сертификат на токене не найден — поиск по отпечатку/серийному номеру/ПИНФЛ (WebSocket getCertificate, "
        "signMSG) ничего не дал. Убедитесь, что нужный сертификат есть на токене." },
    { "OrvoApp", 105, "OrvoErrorCode.databaseError",
        "Database error — the local store of virtual tokens or certificate requests could not be read or written.",
        "Ошибка базы данных — не удалось прочитать или записать локальное хранилище виртуальных токенов и запросов. "
        "Проверьте права на папку приложения." },
    { "OrvoApp", 106, "OrvoErrorCode.signingFailed",
        "Signing failed — the token or the software key produced no signature, or the CMS could not be built (signMSG, "
        "HashKey, cryptoSign).",
        "Ошибка подписи — токен или программный ключ не сформировал подпись либо не собрана CMS (signMSG, HashKey, "
        "cryptoSign). Повторите операцию и проверьте сертификат." },
    { "OrvoApp", 107, "OrvoErrorCode.verificationFailed",
        "Verification failed — the signature or CMS does not match the data or the certificate (verifyCMS, verifySIG).",
        "Проверка подписи не пройдена — подпись или CMS не соответствует данным или сертификату (verifyCMS, "
        "verifySIG)." },
    { "OrvoApp", 108, "OrvoErrorCode.invalidRequest",
        "Invalid request — a required parameter is missing or malformed (WebSocket commands, /crypto endpoints).",
        "Некорректный запрос — нет обязательного параметра или неверный формат (команды WebSocket, эндпоинты /crypto). "
        "Проверьте параметры запроса." },
    { "OrvoApp", 109, "OrvoErrorCode.notLoggedIn",
        "Not logged in — the operation needs an authenticated (PIN-unlocked) session but none is active.",
        "Вход не выполнен — операция требует разблокированной PIN-кодом сессии, но активной сессии нет. Войдите и "
        "введите PIN." },
    { "OrvoApp", 110, "OrvoErrorCode.wrongPIN",
        "Wrong PIN — the PIN sent with the request or typed in the PIN dialog was rejected by the token.",
        "Неверный PIN — PIN из запроса или введённый в окне PIN отклонён токеном. Проверьте PIN: после нескольких "
        "ошибок токен заблокируется." },
    { "OrvoApp", 111, "OrvoErrorCode.authenticationCancelled",
        "Authentication cancelled — the user closed the PIN dialog or the login did not complete.",
        "Аутентификация отменена — пользователь закрыл окно ввода PIN или вход не завершился. Повторите операцию и "
        "введите PIN." },
    { "OrvoApp", 112, "OrvoErrorCode.pinLocked",
        "PIN locked — the token blocked the PIN after too many wrong attempts (raised on the CKR_PIN_LOCKED path). The "
        "token must be unlocked/reset with the PUK or admin PIN.",
        "PIN заблокирован — токен заблокировал PIN после слишком многих неверных попыток (по ветке CKR_PIN_LOCKED). "
        "Разблокируйте/сбросьте токен с помощью PUK или админ-PIN." },
    { "OrvoApp", 400, "errorCode:400 (raw literal in HTTPServerService; NOT a named constant)",
        "Bad request — the HTTP server could not decode the request's JSON body or its fields.",
        "Неверный запрос — HTTP-сервер не смог разобрать JSON-тело запроса или его поля. Проверьте Content-Type и "
        "синтаксис JSON." },
    { "OrvoApp", 401, "errorCode:401 (raw literal in HTTPServerService; NOT a named constant)",
        "Unauthorized — the endpoint needs a logged-in token session and there is none.",
        "Не авторизован — эндпоинту нужна сессия с выполненным входом в токен, а её нет. Сначала выполните вход." },
    { "OrvoApp", 404, "errorCode:404 (raw literal in HTTPServerService; NOT a named constant)",
        "Not found — the requested path is not part of the agent's HTTP API.",
        "Не найдено — запрошенного пути нет в HTTP API агента. Проверьте адрес эндпоинта." },
    { "OrvoApp", 500, "errorCode:500 (raw literal in HTTPServerService; NOT a named constant)",
        "Internal server error — an unexpected failure while the agent handled the request.",
        "Внутренняя ошибка сервера — непредвиденный сбой агента при обработке запроса. Приложите лог к обращению в "
        "поддержку." },
    { "OrvoApp", 501, "errorCode:501 (raw literal in HTTPServerService; NOT a named constant)",
        "Not implemented — the requested feature is not implemented, for example co-signing an existing CMS.",
        "Не реализовано — запрошенная функция не поддерживается, например добавление подписи к существующей CMS." },

    // Security status codes.
    { "OSStatus", -67885, "errSecTimestampServiceNotAvailable", "The time-stamp service is not available.",
        "Служба штампов времени недоступна. Проверьте сетевое подключение." },
    { "OSStatus", -67882, "errSecTimestampMissing", "A time stamp was expected but is missing.",
        "Ожидался штамп времени, но он отсутствует." },
    { "OSStatus", -67843, "errSecNotTrusted", "The certificate chain is not trusted.",
        "Цепочка сертификатов не является доверенной. Установите корневой сертификат УЦ." },
    { "OSStatus", -67820, "errSecCertificateRevoked", "The certificate has been revoked.",
        "Сертификат отозван. Выпустите новый сертификат." },
    { "OSStatus", -67819, "errSecCertificateNotValidYet", "The certificate is not yet valid.",
        "Сертификат ещё не вступил в силу. Проверьте системные дату и время." },
    { "OSStatus", -67818, "errSecCertificateExpired", "The certificate has expired.",
        "Срок действия сертификата истёк. Выпустите новый сертификат." },
    { "OSStatus", -67808, "errSecVerifyFailed", "A cryptographic verification failed.",
        "Криптографическая проверка не пройдена — подпись не соответствует данным." },
    { "OSStatus", -67654, "errSecTrustSettingDeny", "The trust settings of the certificate deny its use.",
        "Настройки доверия запрещают использовать этот сертификат." },
    { "OSStatus", -67602, "errSecHostNameMismatch", "The host name does not match the certificate.",
        "Имя узла не совпадает с сертификатом." },
    { "OSStatus", -67068, "errSecCSStaticCodeNotFound", "The code to check was not found on disk.",
        "Проверяемый код не найден на диске; переустановите приложение." },
    { "OSStatus", -67063, "errSecCSGuestInvalid", "The code's dynamic validity was lost.",
        "Динамическая целостность кода нарушена; перезапустите приложение." },
    { "OSStatus", -67062, "errSecCSUnsigned", "The code is not signed.",
        "Код не подписан; установите официальную сборку." },
    { "OSStatus", -67061, "errSecCSSignatureFailed", "The code signature is invalid.",
        "Подпись кода недействительна — файлы приложения изменены; переустановите приложение." },
    { "OSStatus", -67055, "errSecCSResourcesInvalid", "The sealed resources of the code are invalid.",
        "Запечатанные ресурсы приложения повреждены; переустановите приложение." },
    { "OSStatus", -67054, "errSecCSBadResource", "A sealed resource is missing or invalid.",
        "Запечатанный ресурс отсутствует или изменён; переустановите приложение." },
    { "OSStatus", -67050, "errSecCSReqFailed", "The code does not satisfy its requirement.",
        "Код не удовлетворяет требованию подписи." },
    { "OSStatus", -67049, "errSecCSBadObjectFormat", "The object file has an invalid format.",
        "Неверный формат исполняемого файла." },
    { "OSStatus", -67030, "errSecCSInfoPlistFailed", "The application's information file failed verification.",
        "Информационный файл приложения не прошёл проверку." },
    { "OSStatus", -66998, "errSecCSInvalidTeamIdentifier", "The team identifier of the code is invalid.",
        "Неверный идентификатор команды разработчика в подписи кода." },
    { "OSStatus", -66992, "errSecCSRevokedNotarization", "The code's notarization has been revoked.",
        "Нотаризация кода отозвана; установите свежую сборку." },
    { "OSStatus", -34018, "errSecMissingEntitlement", "A required entitlement is missing for the keychain operation.",
        "Для операции со связкой ключей не хватает разрешения приложения." },
    { "OSStatus", -26275, "errSecDecode", "The data could not be decoded (not valid DER, PEM or PKCS#12).",
        "Данные не удалось декодировать (не DER, PEM или PKCS#12). Проверьте файл." },
    { "OSStatus", -25318, "errSecCreateChainFailed", "The certificate chain could not be built.",
        "Не удалось построить цепочку сертификатов; не хватает промежуточного сертификата." },
    { "OSStatus", -25311, "errSecKeySizeNotAllowed", "The key size is not allowed.", "Недопустимый размер ключа." },
    { "OSStatus", -25308, "errSecInteractionNotAllowed",
        "User interaction is not allowed (the keychain is locked or no session).",
        "Взаимодействие с пользователем невозможно — связка ключей заблокирована или нет сессии. Разблокируйте связку "
        "ключей." },
    { "OSStatus", -25300, "errSecItemNotFound",
        "The requested item (certificate, key, or identity) could not be found in the keychain.",
        "Запрошенный элемент (сертификат, ключ, идентификатор) не найден в связке ключей." },
    { "OSStatus", -25299, "errSecDuplicateItem", "The item already exists in the keychain.",
        "Такой элемент уже есть в связке ключей." },
    { "OSStatus", -25294, "errSecNoSuchKeychain", "The keychain does not exist.", "Связка ключей не существует." },
    { "OSStatus", -25293, "errSecAuthFailed", "The user name or passphrase is not correct.",
        "Неверное имя пользователя или пароль." },
    { "OSStatus", -25292, "errSecReadOnly", "The keychain or item is read-only.",
        "Связка ключей или элемент доступны только для чтения." },
    { "OSStatus", -25291, "errSecNotAvailable", "No keychain is available.",
        "Связка ключей недоступна; проверьте, запущена ли служба секретов." },
    { "OSStatus", -25264, "errSecPkcs12VerifyFailure", "The PKCS#12 MAC did not verify — usually a wrong password.",
        "Проверка MAC PKCS#12 не пройдена — обычно неверный пароль PFX." },
    { "OSStatus", -25260, "errSecPassphraseRequired", "A passphrase is required to import the item.",
        "Для импорта нужен пароль. Укажите пароль PFX." },
    { "OSStatus", -25257, "errSecUnknownFormat", "The item's format is unknown.", "Неизвестный формат файла." },
    { "OSStatus", -25256, "errSecUnsupportedFormat", "The item's format is not supported.",
        "Формат файла не поддерживается." },
    { "OSStatus", -128, "errSecUserCanceled", "The user cancelled the operation.", "Пользователь отменил операцию." },
    { "OSStatus", -108, "errSecAllocate", "Memory could not be allocated.", "Не удалось выделить память." },
    { "OSStatus", -50, "errSecParam", "One or more parameters were not valid.",
        "Один или несколько параметров недопустимы." },
    { "OSStatus", 0, "errSecSuccess", "No error.", "Ошибки нет." },

    // POSIX error numbers, numbered as on the system the catalogue was written for.
    { "errno", 1, "EPERM", "Operation not permitted.", "Операция не разрешена — не хватает прав." },
    { "errno", 2, "ENOENT", "No such file or directory.", "Нет такого файла или каталога; проверьте путь." },
    { "errno", 4, "EINTR", "The system call was interrupted.", "Системный вызов прерван сигналом; повторите." },
    { "errno", 5, "EIO", "Input/output error — often a token or reader that was pulled out.",
        "Ошибка ввода-вывода — часто токен или считыватель извлечён во время операции." },
    { "errno", 6, "ENXIO", "Device not configured.", "Устройство не настроено или отключено; переподключите токен." },
    { "errno", 9, "EBADF", "Bad file descriptor.", "Неверный файловый дескриптор." },
    { "errno", 12, "ENOMEM", "Cannot allocate memory.", "Не удалось выделить память." },
    { "errno", 13, "EACCES", "Permission denied.", "Доступ запрещён; проверьте права на файл или порт." },
    { "errno", 16, "EBUSY", "Device or resource busy.", "Устройство или ресурс заняты другой программой." },
    { "errno", 17, "EEXIST", "File exists.", "Файл уже существует." },
    { "errno", 19, "ENODEV", "Operation not supported by device.", "Операция не поддерживается устройством." },
    { "errno", 22, "EINVAL", "Invalid argument.", "Недопустимый аргумент." },
    { "errno", 23, "ENFILE", "Too many open files in the system.", "В системе открыто слишком много файлов." },
    { "errno", 24, "EMFILE", "Too many open files in the process.",
        "Процесс открыл слишком много файлов; возможно, утечка соединений. Перезапустите агент." },
    { "errno", 28, "ENOSPC", "No space left on the device.", "На диске нет места; освободите место." },
    { "errno", 30, "EROFS", "Read-only file system.", "Файловая система доступна только для чтения." },
    { "errno", 32, "EPIPE", "Broken pipe — the peer closed the connection while the agent was writing.",
        "Обрыв канала — клиент закрыл соединение, пока агент писал ответ." },
    { "errno", 35, "EAGAIN", "Resource temporarily unavailable.", "Ресурс временно недоступен; повторите позже." },
    { "errno", 36, "EINPROGRESS", "Operation now in progress.", "Операция уже выполняется." },
    { "errno", 40, "EMSGSIZE", "Message too long.", "Сообщение слишком длинное." },
    { "errno", 48, "EADDRINUSE", "Address already in use — another program listens on the agent's port.",
        "Адрес уже используется — порт агента занят другой программой (или второй копией агента). Освободите порт или "
        "смените его в настройках." },
    { "errno", 49, "EADDRNOTAVAIL", "Cannot assign the requested address.", "Не удаётся назначить запрошенный адрес." },
    { "errno", 50, "ENETDOWN", "Network is down.", "Сеть не работает." },
    { "errno", 51, "ENETUNREACH", "Network is unreachable.", "Сеть недоступна; проверьте подключение." },
    { "errno", 52, "ENETRESET", "Network dropped the connection on reset.", "Сеть сбросила соединение." },
    { "errno", 53, "ECONNABORTED", "Software caused connection abort.", "Соединение прервано программно." },
    { "errno", 54, "ECONNRESET", "Connection reset by peer.", "Соединение сброшено удалённой стороной." },
    { "errno", 55, "ENOBUFS", "No buffer space available.", "Нет свободного места в буферах." },
    { "errno", 56, "EISCONN", "Socket is already connected.", "Сокет уже подключён." },
    { "errno", 57, "ENOTCONN", "Socket is not connected.", "Сокет не подключён." },
    { "errno", 58, "ESHUTDOWN", "Cannot send after socket shutdown.",
        "Нельзя отправить данные после закрытия сокета." },
    { "errno", 60, "ETIMEDOUT", "Operation timed out.", "Истекло время ожидания операции." },
    { "errno", 61, "ECONNREFUSED",
        "Connection refused — nothing is listening on the target host:port (agent not running or wrong port).",
        "Соединение отклонено — на целевом порту никто не слушает (агент не запущен или неверный порт). Запустите "
        "агент и проверьте :6210." },
    { "errno", 65, "EHOSTUNREACH", "No route to host.", "Нет маршрута до узла." },
    { "errno", 89, "ECANCELED", "Operation cancelled.", "Операция отменена." },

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

    // URL-loading errors.
    { "URLError", -1206, "NSURLErrorClientCertificateRequired", "The server requires a client certificate.",
        "Сервер требует клиентский сертификат." },
    { "URLError", -1205, "NSURLErrorClientCertificateRejected", "The server rejected the client certificate.",
        "Сервер отклонил клиентский сертификат." },
    { "URLError", -1204, "NSURLErrorServerCertificateNotYetValid", "The server's certificate is not yet valid.",
        "Сертификат сервера ещё не действителен; проверьте дату и время." },
    { "URLError", -1203, "NSURLErrorServerCertificateHasUnknownRoot", "The server's certificate has an unknown root.",
        "Корневой сертификат сервера неизвестен." },
    { "URLError", -1202, "NSURLErrorServerCertificateUntrusted", "The server's certificate is not trusted.",
        "Сертификат сервера не является доверенным." },
    { "URLError", -1201, "NSURLErrorServerCertificateHasBadDate",
        "The server's certificate has expired or is not yet valid.",
        "Сертификат сервера просрочен или ещё не действителен." },
    { "URLError", -1200, "NSURLErrorSecureConnectionFailed", "A secure connection could not be established.",
        "Не удалось установить защищённое соединение (TLS)." },
    { "URLError", -1022, "NSURLErrorAppTransportSecurityRequiresSecureConnection",
        "A plain-text connection was refused by the transport-security policy.",
        "Политика безопасности запретила незащищённое соединение; используйте HTTPS." },
    { "URLError", -1017, "NSURLErrorCannotParseResponse", "The response could not be parsed.",
        "Не удалось разобрать ответ сервера." },
    { "URLError", -1016, "NSURLErrorCannotDecodeContentData", "The content of the response could not be decoded.",
        "Не удалось декодировать содержимое ответа." },
    { "URLError", -1015, "NSURLErrorCannotDecodeRawData", "The raw data of the response could not be decoded.",
        "Не удалось декодировать данные ответа." },
    { "URLError", -1013, "NSURLErrorUserAuthenticationRequired", "The server requires authentication.",
        "Сервер требует аутентификации." },
    { "URLError", -1012, "NSURLErrorUserCancelledAuthentication", "The authentication was cancelled.",
        "Аутентификация на сервере отменена." },
    { "URLError", -1011, "NSURLErrorBadServerResponse", "The server sent a bad response.",
        "Сервер вернул некорректный ответ." },
    { "URLError", -1009, "NSURLErrorNotConnectedToInternet", "The computer is not connected to the internet.",
        "Нет подключения к интернету." },
    { "URLError", -1006, "NSURLErrorDNSLookupFailed", "The host name could not be resolved.",
        "Не удалось разрешить имя узла (DNS)." },
    { "URLError", -1005, "NSURLErrorNetworkConnectionLost", "The network connection was lost during the request.",
        "Соединение потеряно во время запроса; повторите." },
    { "URLError", -1004, "NSURLErrorCannotConnectToHost", "A connection to the host could not be made.",
        "Не удалось подключиться к узлу; проверьте, запущен ли агент и верен ли порт." },
    { "URLError", -1003, "NSURLErrorCannotFindHost", "The host could not be found.", "Узел не найден." },
    { "URLError", -1002, "NSURLErrorUnsupportedURL", "The URL is not supported.", "Адрес (URL) не поддерживается." },
    { "URLError", -1001, "NSURLErrorTimedOut", "The request timed out before a response was received.",
        "Истекло время ожидания ответа. Возможно, агент завис на операции с токеном — проверьте, отвечает ли "
        "localhost-сервер и не заблокирован ли PKCS#11." },
    { "URLError", -1000, "NSURLErrorBadURL", "The URL is malformed.", "Некорректный адрес (URL)." },
    { "URLError", -999, "NSURLErrorCancelled", "The request was cancelled.", "Запрос отменён." },
    { "URLError", -998, "kCFURLErrorUnknown", "An unknown URL-loading error.", "Неизвестная ошибка загрузки по URL." },
    { "URLError", -1, "NSURLErrorUnknown", "An unknown URL-loading error.", "Неизвестная ошибка загрузки по URL." },
    { "URLError", 1, "kCFHostErrorHostNotFound", "The host name was not found.", "Имя узла не найдено." },

    // Network errors as the agent's listeners and connections see them.
    { "Network", -65569, "kDNSServiceErr_DefunctConnection", "The connection to the DNS service broke down.",
        "Соединение со службой DNS прервано; повторите запуск сервера." },
    { "Network", -65568, "kDNSServiceErr_Timeout", "The DNS service did not answer in time.",
        "Служба DNS не ответила вовремя." },
    { "Network", -65563, "kDNSServiceErr_ServiceNotRunning", "The DNS service is not running.",
        "Служба DNS не запущена." },
    { "Network", -65554, "kDNSServiceErr_NoSuchRecord", "The DNS record does not exist.", "Запись DNS не найдена." },
    { "Network", -9858, "errSSLHandshakeFail", "The TLS handshake with the agent's listener failed.",
        "TLS-рукопожатие со слушателем агента не удалось; проверьте сертификат localhost." },
    { "Network", -9848, "errSSLBadConfiguration", "The TLS configuration of the listener is invalid.",
        "Неверная конфигурация TLS слушателя; проверьте сертификат сервера." },
    { "Network", -9841, "errSSLPeerAuthCompleted", "The peer's certificate is waiting to be evaluated.",
        "Сертификат удалённой стороны ожидает проверки." },
    { "Network", -9824, "errSSLPeerHandshakeFail", "The client aborted the TLS handshake.",
        "Клиент прервал TLS-рукопожатие — обычно браузер не доверяет сертификату агента." },
    { "Network", -9816, "errSSLClosedNoNotify", "The client closed the TLS connection without a close alert.",
        "Клиент закрыл TLS-соединение без уведомления." },
    { "Network", -9812, "errSSLUnknownRootCert", "The certificate chain ends in an unknown root.",
        "Цепочка сертификатов заканчивается неизвестным корнем." },
    { "Network", -9807, "errSSLXCertChainInvalid", "The certificate chain is invalid.",
        "Цепочка сертификатов недействительна." },
    { "Network", -9806, "errSSLClosedAbort", "The TLS connection was aborted.", "TLS-соединение прервано." },
    { "Network", -9805, "errSSLClosedGraceful", "The TLS connection was closed normally.",
        "TLS-соединение закрыто штатно." },
    { "Network", -9800, "errSSLProtocol", "A TLS protocol error on the connection.",
        "Ошибка протокола TLS на соединении." },
    { "Network", 1, "EPERM", "The listener was not permitted to use the port.",
        "Слушателю не разрешено использовать порт." },
    { "Network", 13, "EACCES", "Access to the port or socket was denied.", "Доступ к порту или сокету запрещён." },
    { "Network", 22, "EINVAL", "The listener or connection was given an invalid parameter.",
        "Слушателю или соединению передан недопустимый параметр." },
    { "Network", 24, "EMFILE", "The agent has too many open connections.",
        "У агента слишком много открытых соединений; перезапустите агент." },
    { "Network", 32, "EPIPE", "The client went away while the answer was being sent.",
        "Клиент отключился во время отправки ответа." },
    { "Network", 35, "EAGAIN", "The connection is temporarily unable to proceed.",
        "Соединение временно не может продолжить работу." },
    { "Network", 47, "EAFNOSUPPORT", "The address family is not supported (for example IPv6 switched off).",
        "Семейство адресов не поддерживается (например, отключён IPv6)." },
    { "Network", 48, "EADDRINUSE", "The agent's port is already in use by another listener.",
        "Порт агента уже занят другим слушателем — возможно, запущена вторая копия агента. Закройте её или смените "
        "порт." },
    { "Network", 49, "EADDRNOTAVAIL", "The listening address is not available on this computer.",
        "Адрес прослушивания недоступен на этом компьютере." },
    { "Network", 50, "ENETDOWN", "The network interface is down.", "Сетевой интерфейс отключён." },
    { "Network", 53, "ECONNABORTED", "The connection was aborted by the system.", "Соединение прервано системой." },
    { "Network", 54, "ECONNRESET", "The client reset the connection.", "Клиент сбросил соединение." },
    { "Network", 57, "ENOTCONN", "The connection is not established.", "Соединение не установлено." },
    { "Network", 60, "ETIMEDOUT", "The connection timed out.", "Истекло время ожидания соединения." },
    { "Network", 61, "ECONNREFUSED", "The connection was refused by the peer.",
        "Соединение отклонено удалённой стороной." },
    { "Network", 65, "EHOSTUNREACH", "The peer host cannot be reached.", "Удалённый узел недоступен." },
    { "Network", 89, "ECANCELED", "The listener or connection was cancelled.", "Слушатель или соединение отменены." },
    { "Network", 102, "EOPNOTSUPP", "The operation is not supported on the socket.",
        "Операция не поддерживается сокетом." },

    // TLS error codes.
    { "TLS", -9849, "errSSLUnexpectedRecord", "An unexpected TLS record was received.",
        "Получена неожиданная запись TLS." },
    { "TLS", -9848, "errSSLBadConfiguration", "The TLS configuration is invalid.", "Неверная конфигурация TLS." },
    { "TLS", -9846, "errSSLBadRecordMac", "A TLS record failed its integrity check.",
        "Запись TLS не прошла проверку целостности." },
    { "TLS", -9845, "errSSLDecryptionFail", "A TLS record could not be decrypted.",
        "Не удалось расшифровать запись TLS." },
    { "TLS", -9844, "errSSLConnectionRefused", "The peer dropped the connection before the handshake completed.",
        "Удалённая сторона разорвала соединение до завершения рукопожатия." },
    { "TLS", -9843, "errSSLHostNameMismatch", "The host name does not match the certificate.",
        "Имя узла не совпадает с сертификатом сервера." },
    { "TLS", -9842, "errSSLClientCertRequested", "The server requested a client certificate.",
        "Сервер запросил клиентский сертификат." },
    { "TLS", -9841, "errSSLPeerAuthCompleted", "The peer's certificate is waiting to be evaluated.",
        "Сертификат удалённой стороны ожидает проверки." },
    { "TLS", -9837, "errSSLPeerInsufficientSecurity", "The peer requires stronger security than offered.",
        "Удалённая сторона требует более стойких параметров безопасности." },
    { "TLS", -9836, "errSSLPeerProtocolVersion", "The peer does not support the TLS protocol version.",
        "Удалённая сторона не поддерживает версию протокола TLS." },
    { "TLS", -9831, "errSSLPeerUnknownCA", "The peer does not know the certificate authority (TLS alert 48).",
        "Удалённая сторона не знает удостоверяющий центр (alert unknown_ca). Установите сертификат агента в "
        "доверенные." },
    { "TLS", -9830, "errSSLIllegalParam", "The peer reports an illegal parameter.",
        "Удалённая сторона сообщает о недопустимом параметре." },
    { "TLS", -9829, "errSSLPeerCertUnknown", "The peer could not process our certificate.",
        "Удалённая сторона не смогла обработать наш сертификат." },
    { "TLS", -9828, "errSSLPeerCertExpired",
        "The peer reports our certificate is expired or not yet valid (TLS alert 45).",
        "Пир сообщает, что наш сертификат просрочен или ещё не действителен (alert certificate_expired). Перевыпустите "
        "сертификат сервера." },
    { "TLS", -9827, "errSSLPeerCertRevoked", "The peer reports our certificate is revoked.",
        "Удалённая сторона сообщает, что наш сертификат отозван." },
    { "TLS", -9826, "errSSLPeerUnsupportedCert", "The peer does not support our certificate type.",
        "Удалённая сторона не поддерживает тип нашего сертификата." },
    { "TLS", -9825, "errSSLPeerBadCert", "The peer rejected our certificate.",
        "Удалённая сторона отклонила наш сертификат; перевыпустите сертификат сервера." },
    { "TLS", -9824, "errSSLPeerHandshakeFail", "The peer aborted the handshake.",
        "Удалённая сторона прервала рукопожатие." },
    { "TLS", -9821, "errSSLPeerDecryptionFail", "The peer could not decrypt a record.",
        "Удалённая сторона не смогла расшифровать запись." },
    { "TLS", -9820, "errSSLPeerBadRecordMac", "The peer reports a bad record integrity check.",
        "Удалённая сторона сообщает об ошибке целостности записи." },
    { "TLS", -9819, "errSSLPeerUnexpectedMsg", "The peer received an unexpected message.",
        "Удалённая сторона получила неожиданное сообщение." },
    { "TLS", -9818, "errSSLBadCipherSuite", "No common cipher suite.", "Нет общего набора шифров." },
    { "TLS", -9816, "errSSLClosedNoNotify", "The connection closed without a close alert.",
        "Соединение закрыто без уведомления." },
    { "TLS", -9815, "errSSLCertNotYetValid", "The certificate is not yet valid.",
        "Сертификат ещё не действителен; проверьте дату и время." },
    { "TLS", -9814, "errSSLCertExpired", "The certificate has expired.", "Срок действия сертификата истёк." },
    { "TLS", -9813, "errSSLNoRootCert", "The certificate chain has no root certificate.",
        "В цепочке нет корневого сертификата." },
    { "TLS", -9812, "errSSLUnknownRootCert", "The chain ends in an unknown root certificate.",
        "Цепочка заканчивается неизвестным корневым сертификатом." },
    { "TLS", -9810, "errSSLInternal", "An internal TLS error.", "Внутренняя ошибка TLS." },
    { "TLS", -9809, "errSSLCrypto", "A cryptographic error in TLS.", "Криптографическая ошибка TLS." },
    { "TLS", -9808, "errSSLBadCert", "The certificate is bad.", "Сертификат некорректен." },
    { "TLS", -9807, "errSSLXCertChainInvalid", "The certificate chain is invalid.",
        "Цепочка сертификатов недействительна." },
    { "TLS", -9806, "errSSLClosedAbort", "The connection closed on an error.", "Соединение закрыто из-за ошибки." },
    { "TLS", -9805, "errSSLClosedGraceful", "The connection closed gracefully.", "Соединение закрыто штатно." },
    { "TLS", -9803, "errSSLWouldBlock", "The TLS operation would block.",
        "Операция TLS заблокировалась бы; повторите." },
    { "TLS", -9802, "errSSLFatalAlert", "A fatal TLS alert was received.", "Получено фатальное уведомление TLS." },
    { "TLS", -9801, "errSSLNegotiation", "The TLS parameters could not be negotiated.",
        "Не удалось согласовать параметры TLS." },
    { "TLS", -9800, "errSSLProtocol", "A TLS protocol error.", "Ошибка протокола TLS." },

    // File, validation, formatting, loading, property-list, XPC and coder errors.
    { "Cocoa", 4, "NSFileNoSuchFileError", "A file-system operation was attempted on a file that does not exist.",
        "Операция файловой системы применена к несуществующему файлу; проверьте путь." },
    { "Cocoa", 255, "NSFileLockingError", "The file could not be locked.", "Не удалось заблокировать файл." },
    { "Cocoa", 256, "NSFileReadUnknownError", "The file could not be read for an unknown reason.",
        "Не удалось прочитать файл по неизвестной причине." },
    { "Cocoa", 257, "NSFileReadNoPermissionError", "There is no permission to read the file.",
        "Нет прав на чтение файла." },
    { "Cocoa", 258, "NSFileReadInvalidFileNameError", "The file name is invalid.", "Недопустимое имя файла." },
    { "Cocoa", 259, "NSFileReadCorruptFileError", "The file is corrupt or in an unknown format.",
        "Файл повреждён или имеет неизвестный формат." },
    { "Cocoa", 260, "NSFileReadNoSuchFileError", "The file to read does not exist.", "Читаемый файл не существует." },
    { "Cocoa", 261, "NSFileReadInapplicableStringEncodingError", "The file's text encoding is not the expected one.",
        "Кодировка текста файла не та, что ожидалась." },
    { "Cocoa", 263, "NSFileReadTooLargeError", "The file is too large to read.", "Файл слишком большой для чтения." },
    { "Cocoa", 512, "NSFileWriteUnknownError", "The file could not be written for an unknown reason.",
        "Не удалось записать файл по неизвестной причине." },
    { "Cocoa", 513, "NSFileWriteNoPermissionError", "There is no permission to write the file.",
        "Нет прав на запись файла; проверьте права на папку." },
    { "Cocoa", 514, "NSFileWriteInvalidFileNameError", "The file name to write is invalid.",
        "Недопустимое имя записываемого файла." },
    { "Cocoa", 516, "NSFileWriteFileExistsError", "A file of that name already exists.",
        "Файл с таким именем уже существует." },
    { "Cocoa", 640, "NSFileWriteOutOfSpaceError", "There is not enough space on the volume.",
        "На диске недостаточно места." },
    { "Cocoa", 642, "NSFileWriteVolumeReadOnlyError", "The volume is read-only.", "Том доступен только для чтения." },
    { "Cocoa", 1024, "NSKeyValueValidationError", "A value failed validation.", "Значение не прошло проверку." },
    { "Cocoa", 2048, "NSFormattingError", "A value could not be formatted or parsed.",
        "Не удалось отформатировать или разобрать значение." },
    { "Cocoa", 3072, "NSUserCancelledError", "The user cancelled the operation.", "Пользователь отменил операцию." },
    { "Cocoa", 3328, "NSFeatureUnsupportedError", "The feature is not supported.", "Функция не поддерживается." },
    { "Cocoa", 3584, "NSExecutableNotLoadableError", "The executable cannot be loaded.",
        "Исполняемый файл невозможно загрузить." },
    { "Cocoa", 3585, "NSExecutableArchitectureMismatchError", "The executable was built for another architecture.",
        "Исполняемый файл собран для другой архитектуры — например, модуль PKCS#11 не той разрядности." },
    { "Cocoa", 3587, "NSExecutableLoadError", "The executable failed to load.",
        "Не удалось загрузить исполняемый файл." },
    { "Cocoa", 3588, "NSExecutableLinkError", "The executable failed to link.",
        "Ошибка компоновки исполняемого файла — не хватает библиотеки." },
    { "Cocoa", 3840, "NSPropertyListReadCorruptError", "The data is not valid JSON or property-list text.",
        "Данные не являются корректным JSON или списком свойств; проверьте тело запроса." },
    { "Cocoa", 3841, "NSPropertyListReadUnknownVersionError", "The property list has an unknown version.",
        "Неизвестная версия списка свойств." },
    { "Cocoa", 3842, "NSPropertyListReadStreamError", "The property-list stream could not be read.",
        "Не удалось прочитать поток списка свойств." },
    { "Cocoa", 3851, "NSPropertyListWriteStreamError", "The property-list stream could not be written.",
        "Не удалось записать поток списка свойств." },
    { "Cocoa", 3852, "NSPropertyListWriteInvalidError", "The value cannot be written as a property list or JSON.",
        "Значение нельзя записать как список свойств или JSON." },
    { "Cocoa", 4097, "NSXPCConnectionInterrupted", "The connection to the helper process was interrupted.",
        "Соединение со вспомогательным процессом прервано." },
    { "Cocoa", 4099, "NSXPCConnectionInvalid", "The connection to the helper process is invalid.",
        "Соединение со вспомогательным процессом недействительно." },
    { "Cocoa", 4101, "NSXPCConnectionReplyInvalid", "The helper process sent an invalid reply.",
        "Вспомогательный процесс прислал некорректный ответ." },
    { "Cocoa", 4864, "NSCoderReadCorruptError", "The encoded data is corrupt.", "Закодированные данные повреждены." },
    { "Cocoa", 4865, "NSCoderValueNotFoundError", "A required value is missing in the encoded data.",
        "В закодированных данных нет обязательного значения (например, поля JSON)." },
    { "Cocoa", 4866, "NSCoderInvalidValueError", "A value in the encoded data has the wrong type or is invalid.",
        "Значение в закодированных данных имеет неверный тип или недопустимо." },
};
// clang-format on

struct Maps {
    std::map<std::int64_t, std::vector<const Entry*>> byCode;
    std::map<std::string, const Entry*, std::less<>> byDomainCode;
};

std::string domainCodeKey(std::string_view domain, std::int64_t code)
{
    return std::string(domain) + "|" + std::to_string(code);
}

const Maps& maps()
{
    static const Maps built = [] {
        Maps m;
        for (const auto& entry : catalogue) {
            m.byCode[entry.code].push_back(&entry);
            m.byDomainCode[domainCodeKey(entry.domain, entry.code)] = &entry;
        }
        return m;
    }();
    return built;
}

std::string symbolAndText(const Entry& entry)
{
    return std::string(entry.symbol) + " — " + std::string(entry.ru);
}

bool isCatalogueDomain(std::string_view domain)
{
    for (const auto& entry : catalogue)
        if (entry.domain == domain)
            return true;
    return false;
}

// POSIX names of this system's error numbers, for finding their catalogue rows by name (the
// catalogue's numbers are another system's).
std::optional<std::string_view> errnoName(int value)
{
    static const std::map<int, std::string_view> names = {
        { EPERM, "EPERM" },
        { ENOENT, "ENOENT" },
        { EINTR, "EINTR" },
        { EIO, "EIO" },
        { ENXIO, "ENXIO" },
        { EBADF, "EBADF" },
        { ENOMEM, "ENOMEM" },
        { EACCES, "EACCES" },
        { EBUSY, "EBUSY" },
        { EEXIST, "EEXIST" },
        { ENODEV, "ENODEV" },
        { EINVAL, "EINVAL" },
        { ENFILE, "ENFILE" },
        { EMFILE, "EMFILE" },
        { ENOSPC, "ENOSPC" },
        { EROFS, "EROFS" },
        { EPIPE, "EPIPE" },
        { EAGAIN, "EAGAIN" },
        { EINPROGRESS, "EINPROGRESS" },
        { EMSGSIZE, "EMSGSIZE" },
        { EADDRINUSE, "EADDRINUSE" },
        { EADDRNOTAVAIL, "EADDRNOTAVAIL" },
        { ENETDOWN, "ENETDOWN" },
        { ENETUNREACH, "ENETUNREACH" },
        { ENETRESET, "ENETRESET" },
        { ECONNABORTED, "ECONNABORTED" },
        { ECONNRESET, "ECONNRESET" },
        { ENOBUFS, "ENOBUFS" },
        { EISCONN, "EISCONN" },
        { ENOTCONN, "ENOTCONN" },
        { ESHUTDOWN, "ESHUTDOWN" },
        { ETIMEDOUT, "ETIMEDOUT" },
        { ECONNREFUSED, "ECONNREFUSED" },
        { EHOSTUNREACH, "EHOSTUNREACH" },
        { ECANCELED, "ECANCELED" },
        { EAFNOSUPPORT, "EAFNOSUPPORT" },
        { EOPNOTSUPP, "EOPNOTSUPP" },
    };
    if (auto it = names.find(value); it != names.end())
        return it->second;
    return std::nullopt;
}

std::string typeName(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

enum class Found { none, invalid, number };

// The first `"<key>"\s*:\s*(-?\d+)` in the text.
Found findNumberMember(std::string_view text, std::string_view key, std::int64_t& value)
{
    const std::string quoted = "\"" + std::string(key) + "\"";
    for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
        std::size_t i = at + quoted.size();
        while (i < text.size() && isAsciiSpace(text[i]))
            ++i;
        if (i >= text.size() || text[i] != ':')
            continue;
        ++i;
        while (i < text.size() && isAsciiSpace(text[i]))
            ++i;
        const std::size_t start = i;
        if (i < text.size() && text[i] == '-')
            ++i;
        const std::size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        if (i == digits)
            continue;
        const std::string number(text.substr(start, i - start));
        errno = 0;
        char* end = nullptr;
        const long long parsed = std::strtoll(number.c_str(), &end, 10);
        if (errno == ERANGE || end != number.c_str() + number.size())
            return Found::invalid;
        value = parsed;
        return Found::number;
    }
    return Found::none;
}

// The first `0x[0-9A-Fa-f]{2,8}` in the text.
std::optional<std::int64_t> findHexNumber(std::string_view text)
{
    for (std::size_t at = text.find("0x"); at != std::string_view::npos; at = text.find("0x", at + 1)) {
        std::size_t i = at + 2;
        while (i < text.size() && i - (at + 2) < 8 && isAsciiHexDigit(text[i]))
            ++i;
        if (i - (at + 2) < 2)
            continue;
        return std::int64_t(std::stoull(std::string(text.substr(at + 2, i - at - 2)), nullptr, 16));
    }
    return std::nullopt;
}

std::string upperHex(std::int64_t value)
{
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
    return catalogue;
}

std::optional<std::string> describe(std::int64_t code, std::optional<std::string_view> domain)
{
    const auto& m = maps();
    if (domain) {
        if (auto it = m.byDomainCode.find(domainCodeKey(*domain, code)); it != m.byDomainCode.end())
            return symbolAndText(*it->second);
    }
    auto it = m.byCode.find(code);
    if (it == m.byCode.end() || it->second.empty())
        return std::nullopt;
    if (it->second.size() == 1)
        return symbolAndText(*it->second.front());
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
    std::optional<std::string_view> domain;
    if (isCatalogueDomain(error.domain))
        domain = error.domain;
    std::string text = describe(error.code, domain).value_or(error.description);
    if (text.empty())
        text = "(no description)";
    return text + "  [" + error.domain + " " + std::to_string(error.code) + "]";
}

std::string describe(const std::exception& error)
{
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const auto& code = system->code();
        std::string text;
        if (code.category() == std::generic_category() || code.category() == std::system_category()) {
            if (auto name = errnoName(code.value())) {
                for (const std::string_view domain : { std::string_view("errno"), std::string_view("Network") }) {
                    for (const auto& entry : catalogue)
                        if (text.empty() && entry.domain == domain && entry.symbol == *name)
                            text = symbolAndText(entry);
                }
            }
        }
        if (text.empty())
            text = system->what();
        return text + "  [" + code.category().name() + " " + std::to_string(code.value()) + "]";
    }
    std::string text = error.what();
    if (text.empty())
        text = "(no description)";
    return text + "  [" + typeName(typeid(error)) + " 0]";
}

std::optional<std::string> annotate(std::string_view responseJSON)
{
    std::vector<std::string> notes;
    bool carriesErrorCode = false;

    std::int64_t errorCode = 0;
    const Found errorFound = findNumberMember(responseJSON, "errorCode", errorCode);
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
            found = findNumberMember(responseJSON, key, value);
        }
        if (found != Found::number || value == 0)
            continue;
        carriesErrorCode = true;
        if (auto text = describe(value, "OrvoApp"))
            notes.push_back(std::string(key) + "=" + std::to_string(value) + ": " + *text);
    }

    // A 0x number is read as a token return code only in an answer that reports an error:
    // successful answers carry Base64 and other data in which "0x.." occurs by chance.
    if (carriesErrorCode) {
        if (auto hex = findHexNumber(responseJSON)) {
            if (auto text = describe(*hex, "PKCS#11"))
                notes.push_back("PKCS#11 0x" + upperHex(*hex) + ": " + *text);
        }
    }

    if (notes.empty())
        return std::nullopt;
    std::string joined;
    for (const auto& note : notes) {
        if (!joined.empty())
            joined += "  ·  ";
        joined += note;
    }
    return joined;
}

} // namespace orvo::PlatformErrorCatalogue
