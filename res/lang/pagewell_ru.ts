<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name></name>
    <message id="128.menu.0">
        <source>&amp;Task</source>
        <translation>&amp;Задание</translation>
    </message>
    <message id="128.32774">
        <source>&amp;New...</source>
        <translation>&amp;Создать...</translation>
    </message>
    <message id="128.32775">
        <source>&amp;Remove</source>
        <translation>&amp;Удалить</translation>
    </message>
    <message id="128.32771">
        <source>&amp;Settings...</source>
        <translation>&amp;Параметры...</translation>
    </message>
    <message id="128.57665">
        <source>E&amp;xit</source>
        <translation>В&amp;ыход</translation>
    </message>
    <message id="128.menu.1">
        <source>&amp;Run</source>
        <translation>&amp;Выполнение</translation>
    </message>
    <message id="128.32781">
        <source>&amp;Pause</source>
        <translation>&amp;Приостановить</translation>
    </message>
    <message id="128.32777">
        <source>&amp;Resume</source>
        <translation>Пр&amp;одолжить</translation>
    </message>
    <message id="128.32772">
        <source>R&amp;un now</source>
        <translation>&amp;Выполнить сейчас</translation>
    </message>
    <message id="128.32779">
        <source>Pr&amp;int now</source>
        <translation>Пе&amp;чать сейчас</translation>
    </message>
    <message id="128.menu.2">
        <source>&amp;View</source>
        <translation>Ви&amp;д</translation>
    </message>
    <message id="128.59392">
        <source>&amp;Toolbar</source>
        <translation>&amp;Панель инструментов</translation>
    </message>
    <message id="128.59393">
        <source>&amp;Status Bar</source>
        <translation>&amp;Строка состояния</translation>
    </message>
    <message id="128.menu.3">
        <source>&amp;Help</source>
        <translation>&amp;Справка</translation>
    </message>
    <message id="128.57667">
        <source>&amp;Contents</source>
        <translation>&amp;Содержание</translation>
    </message>
    <message id="128.57664">
        <source>&amp;About...</source>
        <translation>&amp;О программе...</translation>
    </message>
    <message id="142.32786">
        <source>&amp;Default</source>
        <translation>По &amp;умолчанию</translation>
    </message>
    <message id="142.32787">
        <source>&amp;Browse...</source>
        <translation>&amp;Обзор...</translation>
    </message>
    <message id="132.caption">
        <source>Task parameters</source>
        <translation>Параметры задания</translation>
    </message>
    <message id="132.text.0">
        <source>&amp;Template file:</source>
        <translation>Файл &amp;шаблона:</translation>
    </message>
    <message id="132.1020">
        <source>&amp;Browse...</source>
        <translation>&amp;Обзор...</translation>
    </message>
    <message id="132.text.1">
        <source>&amp;Output file:</source>
        <translation>&amp;Выходной файл:</translation>
    </message>
    <message id="132.1022">
        <source>B&amp;rowse...</source>
        <translation>О&amp;бзор...</translation>
    </message>
    <message id="132.text.2">
        <source>Generation:</source>
        <translation>Формирование:</translation>
    </message>
    <message id="132.1040">
        <source>Run by &amp;schedule:</source>
        <translation>Выполнять по &amp;расписанию:</translation>
    </message>
    <message id="132.1028">
        <source>&amp;Every day</source>
        <translation>&amp;Ежедневно</translation>
    </message>
    <message id="132.1008">
        <source>Per&amp;iodically</source>
        <translation>Пер&amp;иодически</translation>
    </message>
    <message id="132.1030">
        <source>Using s&amp;hift table</source>
        <translation>По таблице &amp;смен</translation>
    </message>
    <message id="132.1044">
        <source>Time:</source>
        <translation>Время:</translation>
    </message>
    <message id="132.1045">
        <source>Period:</source>
        <translation>Период:</translation>
    </message>
    <message id="132.1046">
        <source>Shifts:</source>
        <translation>Смены:</translation>
    </message>
    <message id="132.1047">
        <source>Weekdays:</source>
        <translation>Дни недели:</translation>
    </message>
    <message id="132.1048">
        <source>Days of month:</source>
        <translation>Дни месяца:</translation>
    </message>
    <message id="132.1035">
        <source>Run by &amp;command from KNV:</source>
        <translation>Выполнять по &amp;команде из KNV:</translation>
    </message>
    <message id="132.1041">
        <source>Select ch&amp;annel...</source>
        <translation>Выбрать к&amp;анал...</translation>
    </message>
    <message id="132.text.3">
        <source>Processing:</source>
        <translation>Обработка:</translation>
    </message>
    <message id="132.1023">
        <source>Print rep&amp;ort</source>
        <translation>Печатать о&amp;тчёт</translation>
    </message>
    <message id="132.1024">
        <source>&amp;Delete files after processing</source>
        <translation>&amp;Удалять файлы после обработки</translation>
    </message>
    <message id="132.1031">
        <source>P&amp;ublish to the Internet</source>
        <translation>Опуб&amp;ликовать в Интернете</translation>
    </message>
    <message id="132.1032">
        <source>Ser&amp;ver setup...</source>
        <translation>&amp;Настройка сервера...</translation>
    </message>
    <message id="132.1033">
        <source>Send by e-&amp;mail</source>
        <translation>Отправить по &amp;почте</translation>
    </message>
    <message id="132.1034">
        <source>E-mai&amp;l setup</source>
        <translation>Настройка по&amp;чты</translation>
    </message>
    <message id="132.1">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="132.2">
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message id="134.caption">
        <source>Select controlling channel</source>
        <translation>Выбор управляющего канала</translation>
    </message>
    <message id="134.1049">
        <source>Project:</source>
        <translation>Проект:</translation>
    </message>
    <message id="134.1053">
        <source>&amp;Browse project...</source>
        <translation>&amp;Обзор проекта...</translation>
    </message>
    <message id="134.1050">
        <source>Node:</source>
        <translation>Узел:</translation>
    </message>
    <message id="134.1054">
        <source>&amp;Select channel...</source>
        <translation>Выбрать &amp;канал...</translation>
    </message>
    <message id="134.1051">
        <source>Channel:</source>
        <translation>Канал:</translation>
    </message>
    <message id="134.1052">
        <source>Trigger &amp;value:</source>
        <translation>&amp;Значение запуска:</translation>
    </message>
    <message id="134.1">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="134.2">
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message id="135.caption">
        <source>FTP server setup</source>
        <translation>Настройка FTP-сервера</translation>
    </message>
    <message id="135.1056">
        <source>&amp;Server name:</source>
        <translation>Имя &amp;сервера:</translation>
    </message>
    <message id="135.1057">
        <source>&amp;Port:</source>
        <translation>&amp;Порт:</translation>
    </message>
    <message id="135.1058">
        <source>&amp;User name:</source>
        <translation>Имя по&amp;льзователя:</translation>
    </message>
    <message id="135.1059">
        <source>P&amp;assword:</source>
        <translation>П&amp;ароль:</translation>
    </message>
    <message id="135.1062">
        <source>Use d&amp;ialup connection</source>
        <translation>Использовать &amp;коммутируемое соединение</translation>
    </message>
    <message id="135.1063">
        <source>&amp;Retry timeout:</source>
        <translation>&amp;Интервал повтора:</translation>
    </message>
    <message id="135.1061">
        <source>&amp;Directory on server:</source>
        <translation>Папка на се&amp;рвере:</translation>
    </message>
    <message id="135.1">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="135.2">
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message id="141.caption">
        <source>E-mail settings</source>
        <translation>Настройка электронной почты</translation>
    </message>
    <message id="141.text.0">
        <source>Mail agent program:</source>
        <translation>Почтовая программа:</translation>
    </message>
    <message id="141.1065">
        <source>...</source>
        <translation>...</translation>
    </message>
    <message id="141.1071">
        <source>Mail profile name:</source>
        <translation>Имя почтового профиля:</translation>
    </message>
    <message id="141.1072">
        <source>Password:</source>
        <translation>Пароль:</translation>
    </message>
    <message id="141.text.1">
        <source>Addresses:</source>
        <translation>Адреса:</translation>
    </message>
    <message id="141.text.2">
        <source>Write each address as "Display name" &lt;address&gt; or as the bare address;
separate several addresses with semicolons.</source>
        <translation>Каждый адрес записывается как "Отображаемое имя" &lt;адрес&gt; или просто адрес;
несколько адресов разделяются точкой с запятой.</translation>
    </message>
    <message id="141.1066">
        <source>To:</source>
        <translation>Кому:</translation>
    </message>
    <message id="141.1068">
        <source>CC:</source>
        <translation>Копия:</translation>
    </message>
    <message id="141.1069">
        <source>BCC:</source>
        <translation>Скрытая:</translation>
    </message>
    <message id="141.text.3">
        <source>Message:</source>
        <translation>Сообщение:</translation>
    </message>
    <message id="141.1070">
        <source>Subject (if empty, document title will be used)</source>
        <translation>Тема (если пусто, используется заголовок документа)</translation>
    </message>
    <message id="141.1074">
        <source>File, containing description text (optional)</source>
        <translation>Файл с текстом описания (необязательно)</translation>
    </message>
    <message id="141.1067">
        <source>...</source>
        <translation>...</translation>
    </message>
    <message id="141.1073">
        <source>Attach static images to the letter</source>
        <translation>Вложить статические изображения в письмо</translation>
    </message>
    <message id="141.1">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="141.2">
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message id="5001.caption">
        <source>QUORVEL</source>
        <translation>QUORVEL</translation>
    </message>
    <message id="5001.version">
        <source>Version</source>
        <translation>Версия</translation>
    </message>
    <message id="5001.ok">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="128">
        <source>Pagewell

Pagewell


Pagewell.Document
Pagewell Document</source>
        <translation>Pagewell

Pagewell


Pagewell.Document
Документ Pagewell</translation>
    </message>
    <message id="32771">
        <source>Update task settings
Settings</source>
        <translation>Изменить параметры задания
Параметры</translation>
    </message>
    <message id="32772">
        <source>Run task immediately
Run now</source>
        <translation>Выполнить задание немедленно
Выполнить</translation>
    </message>
    <message id="32774">
        <source>Create new task
Create</source>
        <translation>Создать новое задание
Создать</translation>
    </message>
    <message id="32775">
        <source>Remove task
Remove</source>
        <translation>Удалить задание
Удалить</translation>
    </message>
    <message id="32777">
        <source>Resume task
Resume</source>
        <translation>Продолжить задание
Продолжить</translation>
    </message>
    <message id="32779">
        <source>Print task immediately
Print now</source>
        <translation>Напечатать задание немедленно
Печать</translation>
    </message>
    <message id="32781">
        <source>Pause task
Pause</source>
        <translation>Приостановить задание
Приостановить</translation>
    </message>
    <message id="33000">
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message id="33002">
        <source>Confirm action</source>
        <translation>Подтверждение</translation>
    </message>
    <message id="33003">
        <source>Error opening help file</source>
        <translation>Ошибка открытия файла справки</translation>
    </message>
    <message id="33010">
        <source>Remove task, are you sure ?</source>
        <translation>Удалить задание, вы уверены ?</translation>
    </message>
    <message id="33011">
        <source>Stop server, are you sure ?</source>
        <translation>Остановить сервер, вы уверены ?</translation>
    </message>
    <message id="33012">
        <source>Pagewell is already started</source>
        <translation>Pagewell уже запущен</translation>
    </message>
    <message id="33013">
        <source>Error loading project</source>
        <translation>Ошибка загрузки проекта</translation>
    </message>
    <message id="33014">
        <source>The port must be a number from 0 to 65535</source>
        <translation>Порт должен быть числом от 0 до 65535</translation>
    </message>
    <message id="33015">
        <source>&quot;%s&quot; must not hold the control character %s</source>
        <translation>Поле «%s» не должно содержать управляющий символ %s</translation>
    </message>
    <message id="33016">
        <source>The task store %s is in use by the Pagewell server of process %ld</source>
        <translation>Хранилище задач %s используется сервером Pagewell процесса %ld</translation>
    </message>
    <message id="33017">
        <source>The task store %s is in use by another Pagewell server</source>
        <translation>Хранилище задач %s используется другим сервером Pagewell</translation>
    </message>
    <message id="33100">
        <source>Error reading template file: %s</source>
        <translation>Ошибка чтения файла шаблона: %s</translation>
    </message>
    <message id="33101">
        <source>Error reading QUORVEL project file: %s</source>
        <translation>Ошибка чтения файла проекта QUORVEL: %s</translation>
    </message>
    <message id="33102">
        <source>Error connecting to KNV: %s</source>
        <translation>Ошибка подключения к KNV: %s</translation>
    </message>
    <message id="33103">
        <source>Error writing output document: %s</source>
        <translation>Ошибка записи выходного документа: %s</translation>
    </message>
    <message id="33104">
        <source>Error loading document for printing: %s</source>
        <translation>Ошибка загрузки документа для печати: %s</translation>
    </message>
    <message id="33105">
        <source>Error printing document: %s</source>
        <translation>Ошибка печати документа: %s</translation>
    </message>
    <message id="33106">
        <source>Error connecting to FTP server %s, user name %s: %s</source>
        <translation>Ошибка подключения к FTP-серверу %s, пользователь %s: %s</translation>
    </message>
    <message id="33107">
        <source>Server %s: cannot change to directory %s: %s</source>
        <translation>Сервер %s: не удаётся перейти в папку %s: %s</translation>
    </message>
    <message id="33108">
        <source>Error on FTP server %s: %s</source>
        <translation>Ошибка на FTP-сервере %s: %s</translation>
    </message>
    <message id="33109">
        <source>Server %s: upload aborted</source>
        <translation>Сервер %s: передача прервана</translation>
    </message>
    <message id="33110">
        <source>Server %s: error uploading file %s: %s</source>
        <translation>Сервер %s: ошибка передачи файла %s: %s</translation>
    </message>
    <message id="33111">
        <source>Server %s: error renaming file %s to %s: %s</source>
        <translation>Сервер %s: ошибка переименования файла %s в %s: %s</translation>
    </message>
    <message id="33112">
        <source>Error connecting to controlling KNV</source>
        <translation>Ошибка подключения к управляющему KNV</translation>
    </message>
    <message id="33113">
        <source>Established connection to controlling KNV</source>
        <translation>Установлено соединение с управляющим KNV</translation>
    </message>
    <message id="33114">
        <source>Error deleting the stored task %u: error code %d</source>
        <translation>Ошибка удаления сохранённого задания %u: код ошибки %d</translation>
    </message>
    <message id="33115">
        <source>Executable files (*.exe)|*.exe||</source>
        <translation>Исполняемые файлы (*.exe)|*.exe||</translation>
    </message>
    <message id="33116">
        <source>Error writing .INI file: %s</source>
        <translation>Ошибка записи файла .INI: %s</translation>
    </message>
    <message id="33117">
        <source>Invalid mail agent name: %s</source>
        <translation>Недопустимое имя почтовой программы: %s</translation>
    </message>
    <message id="33118">
        <source>Error starting mail agent: %s, error code %d</source>
        <translation>Ошибка запуска почтовой программы: %s, код ошибки %d</translation>
    </message>
    <message id="33119">
        <source>Mail agent was forcibly terminated because of timeout</source>
        <translation>Почтовая программа принудительно завершена по тайм-ауту</translation>
    </message>
    <message id="33120">
        <source>Mail agent message: %s</source>
        <translation>Сообщение почтовой программы: %s</translation>
    </message>
    <message id="33121">
        <source>Mail agent '%s' terminates with error code %d</source>
        <translation>Почтовая программа '%s' завершилась с кодом ошибки %d</translation>
    </message>
    <message id="33122">
        <source>Text files (*.txt)|*.txt|All files (*.*)|*.*||</source>
        <translation>Текстовые файлы (*.txt)|*.txt|Все файлы (*.*)|*.*||</translation>
    </message>
    <message id="33123">
        <source>Error reading the task store: %s</source>
        <translation>Ошибка чтения хранилища задач: %s</translation>
    </message>
    <message id="33124">
        <source>Error reading KNV %s: %s</source>
        <translation>Ошибка чтения KNV %s: %s</translation>
    </message>
    <message id="33125">
        <source>Stored task %s is not loaded: its value %s holds the control character %s</source>
        <translation>Сохранённая задача %s не загружена: её значение %s содержит управляющий символ %s</translation>
    </message>
    <message id="33126">
        <source>Error running task %s: %s</source>
        <translation>Ошибка выполнения задания %s: %s</translation>
    </message>
    <message id="33127">
        <source>Error in the %s thread: %s</source>
        <translation>Ошибка в потоке %s: %s</translation>
    </message>
    <message id="33128">
        <source>Temporary folder %s is open to other users: temporary files go to %s</source>
        <translation>Временная папка %s открыта другим пользователям: временные файлы помещаются в %s</translation>
    </message>
    <message id="33129">
        <source>The clock went back by %u seconds: next runs planned again</source>
        <translation>Часы переведены назад на %u с: следующие запуски запланированы заново</translation>
    </message>
    <message id="33130">
        <source>Template %s: %s</source>
        <translation>Шаблон %s: %s</translation>
    </message>
    <message id="33131">
        <source>Error deleting old file %s: %s</source>
        <translation>Ошибка удаления старого файла %s: %s</translation>
    </message>
    <message id="33140">
        <source>Error writing the task store: %s</source>
        <translation>Ошибка записи хранилища задач: %s</translation>
    </message>
    <message id="33141">
        <source>The task store is written again: %s</source>
        <translation>Хранилище задач снова записывается: %s</translation>
    </message>
    <message id="33142">
        <source>Task %u was removed from the task store %s while the server ran: its run values are not stored</source>
        <translation>Задача %u удалена из хранилища задач %s во время работы сервера: её значения выполнения не сохраняются</translation>
    </message>
    <message id="33143">
        <source>Task %u is not stored: its changes are lost at the next start (%s)</source>
        <translation>Задача %u не сохранена: её изменения будут потеряны при следующем запуске (%s)</translation>
    </message>
    <message id="33144">
        <source>The run sequence number %u is not stored (%s)</source>
        <translation>Порядковый номер выполнения %u не сохранён (%s)</translation>
    </message>
    <message id="33145">
        <source>Error locking the task store %s: %s</source>
        <translation>Ошибка блокировки хранилища задач %s: %s</translation>
    </message>
    <message id="33146">
        <source>Cannot write the daily log %s: %s</source>
        <translation>Не удаётся записать дневной журнал %s: %s</translation>
    </message>
    <message id="33147">
        <source>The daily log %s can be written again; %u lines were lost</source>
        <translation>Дневной журнал %s снова доступен для записи; потеряно строк: %u</translation>
    </message>
    <message id="33148">
        <source>Error copying %s to %s: %s</source>
        <translation>Ошибка копирования %s в %s: %s</translation>
    </message>
    <message id="33149">
        <source>Copied %s to %s after the earlier failure</source>
        <translation>%s скопирован в %s после предыдущей ошибки</translation>
    </message>
    <message id="33150">
        <source>Error writing image file: %s</source>
        <translation>Ошибка записи файла изображения: %s</translation>
    </message>
    <message id="33151">
        <source>Temporary folder %s cannot be used: %s: temporary files go to %s</source>
        <translation>Временную папку %s нельзя использовать: %s: временные файлы помещаются в %s</translation>
    </message>
    <message id="33152">
        <source>Error deleting temporary file: %s</source>
        <translation>Ошибка удаления временного файла: %s</translation>
    </message>
    <message id="33447">
        <source>Template file</source>
        <translation>Файл шаблона</translation>
    </message>
    <message id="33448">
        <source>Destination</source>
        <translation>Назначение</translation>
    </message>
    <message id="33449">
        <source>Generate at</source>
        <translation>Формирование в</translation>
    </message>
    <message id="33450">
        <source>Last generated</source>
        <translation>Последнее формирование</translation>
    </message>
    <message id="33451">
        <source>OLE initialization failed.  Make sure that the OLE libraries are the correct version.</source>
        <translation>Не удалось инициализировать OLE.  Убедитесь, что установлены библиотеки OLE правильной версии.</translation>
    </message>
    <message id="33455">
        <source>QUORVEL 5</source>
        <translation>QUORVEL 5</translation>
    </message>
    <message id="33456">
        <source>HTML files (*.html;*.htm)|*.html;*.htm|All files (*.*)|*.*||</source>
        <translation>Файлы HTML (*.html;*.htm)|*.html;*.htm|Все файлы (*.*)|*.*||</translation>
    </message>
    <message id="33457">
        <source>Mon
Tue
Wed
Thu
Fri
Sat
Sun</source>
        <translation>Пн
Вт
Ср
Чт
Пт
Сб
Вс</translation>
    </message>
    <message id="33458">
        <source>Print</source>
        <translation>Печать</translation>
    </message>
    <message id="33459">
        <source>Export</source>
        <translation>Экспорт</translation>
    </message>
    <message id="33460">
        <source>Mail</source>
        <translation>Почта</translation>
    </message>
    <message id="33461">
        <source>Programs (*)|*||</source>
        <translation>Программы (*)|*||</translation>
    </message>
    <message id="57344">
        <source>Pagewell</source>
        <translation>Pagewell</translation>
    </message>
    <message id="57345">
        <source>Ready</source>
        <translation>Готово</translation>
    </message>
    <message id="57664">
        <source>Display program information and version
About</source>
        <translation>Вывод сведений о программе и её версии
О программе</translation>
    </message>
    <message id="57665">
        <source>Quit the program
Exit</source>
        <translation>Выход из программы
Выход</translation>
    </message>
    <message id="57667">
        <source>List help topics
Help Contents</source>
        <translation>Список разделов справки
Содержание справки</translation>
    </message>
    <message id="59136">
        <source>EXT</source>
        <translation>EXT</translation>
    </message>
    <message id="59137">
        <source>CAP</source>
        <translation>CAP</translation>
    </message>
    <message id="59138">
        <source>NUM</source>
        <translation>NUM</translation>
    </message>
    <message id="59139">
        <source>SCRL</source>
        <translation>SCRL</translation>
    </message>
    <message id="59140">
        <source>OVR</source>
        <translation>OVR</translation>
    </message>
    <message id="59141">
        <source>REC</source>
        <translation>REC</translation>
    </message>
    <message id="59392">
        <source>Show or hide the tool bar
Toggle Toolbar</source>
        <translation>Показать или скрыть панель инструментов
Панель инструментов</translation>
    </message>
    <message id="59393">
        <source>Show or hide the status bar
Toggle Status Bar</source>
        <translation>Показать или скрыть строку состояния
Строка состояния</translation>
    </message>
</context>
</TS>
