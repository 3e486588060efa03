<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it_IT">
<context>
    <name></name>
    <message id="128.menu.0">
        <source>&amp;Task</source>
        <translation>&amp;Attività</translation>
    </message>
    <message id="128.32774">
        <source>&amp;New...</source>
        <translation>&amp;Nuova...</translation>
    </message>
    <message id="128.32775">
        <source>&amp;Remove</source>
        <translation>&amp;Rimuovi</translation>
    </message>
    <message id="128.32771">
        <source>&amp;Settings...</source>
        <translation>&amp;Impostazioni...</translation>
    </message>
    <message id="128.57665">
        <source>E&amp;xit</source>
        <translation>&amp;Esci</translation>
    </message>
    <message id="128.menu.1">
        <source>&amp;Run</source>
        <translation>&amp;Esecuzione</translation>
    </message>
    <message id="128.32781">
        <source>&amp;Pause</source>
        <translation>&amp;Sospendi</translation>
    </message>
    <message id="128.32777">
        <source>&amp;Resume</source>
        <translation>&amp;Riprendi</translation>
    </message>
    <message id="128.32772">
        <source>R&amp;un now</source>
        <translation>Esegui &amp;ora</translation>
    </message>
    <message id="128.32779">
        <source>Pr&amp;int now</source>
        <translation>S&amp;tampa ora</translation>
    </message>
    <message id="128.menu.2">
        <source>&amp;View</source>
        <translation>&amp;Visualizza</translation>
    </message>
    <message id="128.59392">
        <source>&amp;Toolbar</source>
        <translation>&amp;Barra degli strumenti</translation>
    </message>
    <message id="128.59393">
        <source>&amp;Status Bar</source>
        <translation>Barra di &amp;stato</translation>
    </message>
    <message id="128.menu.3">
        <source>&amp;Help</source>
        <translation>&amp;?</translation>
    </message>
    <message id="128.57667">
        <source>&amp;Contents</source>
        <translation>&amp;Sommario</translation>
    </message>
    <message id="128.57664">
        <source>&amp;About...</source>
        <translation>&amp;Informazioni su...</translation>
    </message>
    <message id="142.32786">
        <source>&amp;Default</source>
        <translation>&amp;Predefinito</translation>
    </message>
    <message id="142.32787">
        <source>&amp;Browse...</source>
        <translation>&amp;Sfoglia...</translation>
    </message>
    <message id="132.caption">
        <source>Task parameters</source>
        <translation>Parametri attività</translation>
    </message>
    <message id="132.text.0">
        <source>&amp;Template file:</source>
        <translation>File &amp;modello:</translation>
    </message>
    <message id="132.1020">
        <source>&amp;Browse...</source>
        <translation>&amp;Sfoglia...</translation>
    </message>
    <message id="132.text.1">
        <source>&amp;Output file:</source>
        <translation>File di &amp;uscita:</translation>
    </message>
    <message id="132.1022">
        <source>B&amp;rowse...</source>
        <translation>S&amp;foglia...</translation>
    </message>
    <message id="132.text.2">
        <source>Generation:</source>
        <translation>Generazione:</translation>
    </message>
    <message id="132.1040">
        <source>Run by &amp;schedule:</source>
        <translation>Esegui secondo &amp;pianificazione:</translation>
    </message>
    <message id="132.1028">
        <source>&amp;Every day</source>
        <translation>&amp;Ogni giorno</translation>
    </message>
    <message id="132.1008">
        <source>Per&amp;iodically</source>
        <translation>Per&amp;iodicamente</translation>
    </message>
    <message id="132.1030">
        <source>Using s&amp;hift table</source>
        <translation>Secondo la tabella dei &amp;turni</translation>
    </message>
    <message id="132.1044">
        <source>Time:</source>
        <translation>Ora:</translation>
    </message>
    <message id="132.1045">
        <source>Period:</source>
        <translation>Periodo:</translation>
    </message>
    <message id="132.1046">
        <source>Shifts:</source>
        <translation>Turni:</translation>
    </message>
    <message id="132.1047">
        <source>Weekdays:</source>
        <translation>Giorni della settimana:</translation>
    </message>
    <message id="132.1048">
        <source>Days of month:</source>
        <translation>Giorni del mese:</translation>
    </message>
    <message id="132.1035">
        <source>Run by &amp;command from KNV:</source>
        <translation>Esegui su &amp;comando da KNV:</translation>
    </message>
    <message id="132.1041">
        <source>Select ch&amp;annel...</source>
        <translation>Seleziona c&amp;anale...</translation>
    </message>
    <message id="132.text.3">
        <source>Processing:</source>
        <translation>Elaborazione:</translation>
    </message>
    <message id="132.1023">
        <source>Print rep&amp;ort</source>
        <translation>Stampa il &amp;rapporto</translation>
    </message>
    <message id="132.1024">
        <source>&amp;Delete files after processing</source>
        <translation>&amp;Elimina i file dopo l'elaborazione</translation>
    </message>
    <message id="132.1031">
        <source>P&amp;ublish to the Internet</source>
        <translation>Pu&amp;bblica su Internet</translation>
    </message>
    <message id="132.1032">
        <source>Ser&amp;ver setup...</source>
        <translation>Impostazioni ser&amp;ver...</translation>
    </message>
    <message id="132.1033">
        <source>Send by e-&amp;mail</source>
        <translation>I&amp;nvia per e-mail</translation>
    </message>
    <message id="132.1034">
        <source>E-mai&amp;l setup</source>
        <translation>Impostazioni e-mai&amp;l</translation>
    </message>
    <message id="132.1">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="132.2">
        <source>Cancel</source>
        <translation>Annulla</translation>
    </message>
    <message id="134.caption">
        <source>Select controlling channel</source>
        <translation>Seleziona il canale di controllo</translation>
    </message>
    <message id="134.1049">
        <source>Project:</source>
        <translation>Progetto:</translation>
    </message>
    <message id="134.1053">
        <source>&amp;Browse project...</source>
        <translation>&amp;Sfoglia progetto...</translation>
    </message>
    <message id="134.1050">
        <source>Node:</source>
        <translation>Nodo:</translation>
    </message>
    <message id="134.1054">
        <source>&amp;Select channel...</source>
        <translation>Seleziona &amp;canale...</translation>
    </message>
    <message id="134.1051">
        <source>Channel:</source>
        <translation>Canale:</translation>
    </message>
    <message id="134.1052">
        <source>Trigger &amp;value:</source>
        <translation>&amp;Valore di attivazione:</translation>
    </message>
    <message id="134.1">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="134.2">
        <source>Cancel</source>
        <translation>Annulla</translation>
    </message>
    <message id="135.caption">
        <source>FTP server setup</source>
        <translation>Impostazioni server FTP</translation>
    </message>
    <message id="135.1056">
        <source>&amp;Server name:</source>
        <translation>Nome del &amp;server:</translation>
    </message>
    <message id="135.1057">
        <source>&amp;Port:</source>
        <translation>&amp;Porta:</translation>
    </message>
    <message id="135.1058">
        <source>&amp;User name:</source>
        <translation>Nome &amp;utente:</translation>
    </message>
    <message id="135.1059">
        <source>P&amp;assword:</source>
        <translation>P&amp;assword:</translation>
    </message>
    <message id="135.1062">
        <source>Use d&amp;ialup connection</source>
        <translation>Usa connessione &amp;remota</translation>
    </message>
    <message id="135.1063">
        <source>&amp;Retry timeout:</source>
        <translation>&amp;Intervallo di riprova:</translation>
    </message>
    <message id="135.1061">
        <source>&amp;Directory on server:</source>
        <translation>&amp;Cartella sul server:</translation>
    </message>
    <message id="135.1">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="135.2">
        <source>Cancel</source>
        <translation>Annulla</translation>
    </message>
    <message id="141.caption">
        <source>E-mail settings</source>
        <translation>Impostazioni e-mail</translation>
    </message>
    <message id="141.text.0">
        <source>Mail agent program:</source>
        <translation>Programma di posta:</translation>
    </message>
    <message id="141.1065">
        <source>...</source>
        <translation>...</translation>
    </message>
    <message id="141.1071">
        <source>Mail profile name:</source>
        <translation>Nome del profilo di posta:</translation>
    </message>
    <message id="141.1072">
        <source>Password:</source>
        <translation>Password:</translation>
    </message>
    <message id="141.text.1">
        <source>Addresses:</source>
        <translation>Indirizzi:</translation>
    </message>
    <message id="141.text.2">
        <source>Write each address as "Display name" &lt;address&gt; or as the bare address;
separate several addresses with semicolons.</source>
        <translation>Scrivere ogni indirizzo come "Nome visualizzato" &lt;indirizzo&gt; o come semplice indirizzo;
separare più indirizzi con il punto e virgola.</translation>
    </message>
    <message id="141.1066">
        <source>To:</source>
        <translation>A:</translation>
    </message>
    <message id="141.1068">
        <source>CC:</source>
        <translation>CC:</translation>
    </message>
    <message id="141.1069">
        <source>BCC:</source>
        <translation>CCN:</translation>
    </message>
    <message id="141.text.3">
        <source>Message:</source>
        <translation>Messaggio:</translation>
    </message>
    <message id="141.1070">
        <source>Subject (if empty, document title will be used)</source>
        <translation>Oggetto (se vuoto, si usa il titolo del documento)</translation>
    </message>
    <message id="141.1074">
        <source>File, containing description text (optional)</source>
        <translation>File con il testo descrittivo (facoltativo)</translation>
    </message>
    <message id="141.1067">
        <source>...</source>
        <translation>...</translation>
    </message>
    <message id="141.1073">
        <source>Attach static images to the letter</source>
        <translation>Allega le immagini statiche al messaggio</translation>
    </message>
    <message id="141.1">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="141.2">
        <source>Cancel</source>
        <translation>Annulla</translation>
    </message>
    <message id="5001.caption">
        <source>QUORVEL</source>
        <translation>QUORVEL</translation>
    </message>
    <message id="5001.version">
        <source>Version</source>
        <translation>Versione</translation>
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
Documento Pagewell</translation>
    </message>
    <message id="32771">
        <source>Update task settings
Settings</source>
        <translation>Modifica le impostazioni dell'attività
Impostazioni</translation>
    </message>
    <message id="32772">
        <source>Run task immediately
Run now</source>
        <translation>Esegui subito l'attività
Esegui ora</translation>
    </message>
    <message id="32774">
        <source>Create new task
Create</source>
        <translation>Crea una nuova attività
Nuova</translation>
    </message>
    <message id="32775">
        <source>Remove task
Remove</source>
        <translation>Rimuovi l'attività
Rimuovi</translation>
    </message>
    <message id="32777">
        <source>Resume task
Resume</source>
        <translation>Riprendi l'attività
Riprendi</translation>
    </message>
    <message id="32779">
        <source>Print task immediately
Print now</source>
        <translation>Stampa subito l'attività
Stampa ora</translation>
    </message>
    <message id="32781">
        <source>Pause task
Pause</source>
        <translation>Sospendi l'attività
Sospendi</translation>
    </message>
    <message id="33000">
        <source>Error</source>
        <translation>Errore</translation>
    </message>
    <message id="33002">
        <source>Confirm action</source>
        <translation>Conferma</translation>
    </message>
    <message id="33003">
        <source>Error opening help file</source>
        <translation>Errore nell'apertura del file della guida</translation>
    </message>
    <message id="33010">
        <source>Remove task, are you sure ?</source>
        <translation>Rimuovere l'attività, sicuro ?</translation>
    </message>
    <message id="33011">
        <source>Stop server, are you sure ?</source>
        <translation>Arrestare il server, sicuro ?</translation>
    </message>
    <message id="33012">
        <source>Pagewell is already started</source>
        <translation>Pagewell è già avviato</translation>
    </message>
    <message id="33013">
        <source>Error loading project</source>
        <translation>Errore nel caricamento del progetto</translation>
    </message>
    <message id="33014">
        <source>The port must be a number from 0 to 65535</source>
        <translation>La porta deve essere un numero da 0 a 65535</translation>
    </message>
    <message id="33015">
        <source>&quot;%s&quot; must not hold the control character %s</source>
        <translation>&quot;%s&quot; non deve contenere il carattere di controllo %s</translation>
    </message>
    <message id="33016">
        <source>The task store %s is in use by the Pagewell server of process %ld</source>
        <translation>L'archivio delle attività %s è in uso dal server Pagewell del processo %ld</translation>
    </message>
    <message id="33017">
        <source>The task store %s is in use by another Pagewell server</source>
        <translation>L'archivio delle attività %s è in uso da un altro server Pagewell</translation>
    </message>
    <message id="33100">
        <source>Error reading template file: %s</source>
        <translation>Errore nella lettura del file modello: %s</translation>
    </message>
    <message id="33101">
        <source>Error reading QUORVEL project file: %s</source>
        <translation>Errore nella lettura del file di progetto QUORVEL: %s</translation>
    </message>
    <message id="33102">
        <source>Error connecting to KNV: %s</source>
        <translation>Errore di connessione a KNV: %s</translation>
    </message>
    <message id="33103">
        <source>Error writing output document: %s</source>
        <translation>Errore nella scrittura del documento di uscita: %s</translation>
    </message>
    <message id="33104">
        <source>Error loading document for printing: %s</source>
        <translation>Errore nel caricamento del documento da stampare: %s</translation>
    </message>
    <message id="33105">
        <source>Error printing document: %s</source>
        <translation>Errore nella stampa del documento: %s</translation>
    </message>
    <message id="33106">
        <source>Error connecting to FTP server %s, user name %s: %s</source>
        <translation>Errore di connessione al server FTP %s, utente %s: %s</translation>
    </message>
    <message id="33107">
        <source>Server %s: cannot change to directory %s: %s</source>
        <translation>Server %s: impossibile passare alla cartella %s: %s</translation>
    </message>
    <message id="33108">
        <source>Error on FTP server %s: %s</source>
        <translation>Errore sul server FTP %s: %s</translation>
    </message>
    <message id="33109">
        <source>Server %s: upload aborted</source>
        <translation>Server %s: caricamento interrotto</translation>
    </message>
    <message id="33110">
        <source>Server %s: error uploading file %s: %s</source>
        <translation>Server %s: errore nel caricamento del file %s: %s</translation>
    </message>
    <message id="33111">
        <source>Server %s: error renaming file %s to %s: %s</source>
        <translation>Server %s: errore nel rinominare il file %s in %s: %s</translation>
    </message>
    <message id="33112">
        <source>Error connecting to controlling KNV</source>
        <translation>Errore di connessione al KNV di controllo</translation>
    </message>
    <message id="33113">
        <source>Established connection to controlling KNV</source>
        <translation>Connessione stabilita con il KNV di controllo</translation>
    </message>
    <message id="33114">
        <source>Error deleting the stored task %u: error code %d</source>
        <translation>Errore nell'eliminazione dell'attività memorizzata %u: codice di errore %d</translation>
    </message>
    <message id="33115">
        <source>Executable files (*.exe)|*.exe||</source>
        <translation>File eseguibili (*.exe)|*.exe||</translation>
    </message>
    <message id="33116">
        <source>Error writing .INI file: %s</source>
        <translation>Errore nella scrittura del file .INI: %s</translation>
    </message>
    <message id="33117">
        <source>Invalid mail agent name: %s</source>
        <translation>Nome del programma di posta non valido: %s</translation>
    </message>
    <message id="33118">
        <source>Error starting mail agent: %s, error code %d</source>
        <translation>Errore nell'avvio del programma di posta: %s, codice di errore %d</translation>
    </message>
    <message id="33119">
        <source>Mail agent was forcibly terminated because of timeout</source>
        <translation>Il programma di posta è stato terminato forzatamente per timeout</translation>
    </message>
    <message id="33120">
        <source>Mail agent message: %s</source>
        <translation>Messaggio del programma di posta: %s</translation>
    </message>
    <message id="33121">
        <source>Mail agent '%s' terminates with error code %d</source>
        <translation>Il programma di posta '%s' termina con codice di errore %d</translation>
    </message>
    <message id="33122">
        <source>Text files (*.txt)|*.txt|All files (*.*)|*.*||</source>
        <translation>File di testo (*.txt)|*.txt|Tutti i file (*.*)|*.*||</translation>
    </message>
    <message id="33123">
        <source>Error reading the task store: %s</source>
        <translation>Errore di lettura dell'archivio delle attività: %s</translation>
    </message>
    <message id="33124">
        <source>Error reading KNV %s: %s</source>
        <translation>Errore di lettura del KNV %s: %s</translation>
    </message>
    <message id="33125">
        <source>Stored task %s is not loaded: its value %s holds the control character %s</source>
        <translation>L'attività memorizzata %s non viene caricata: il suo valore %s contiene il carattere di controllo %s</translation>
    </message>
    <message id="33126">
        <source>Error running task %s: %s</source>
        <translation>Errore nell'esecuzione dell'attività %s: %s</translation>
    </message>
    <message id="33127">
        <source>Error in the %s thread: %s</source>
        <translation>Errore nel thread %s: %s</translation>
    </message>
    <message id="33128">
        <source>Temporary folder %s is open to other users: temporary files go to %s</source>
        <translation>La cartella temporanea %s è aperta ad altri utenti: i file temporanei vanno in %s</translation>
    </message>
    <message id="33129">
        <source>The clock went back by %u seconds: next runs planned again</source>
        <translation>L'orologio è tornato indietro di %u secondi: prossime esecuzioni ripianificate</translation>
    </message>
    <message id="33130">
        <source>Template %s: %s</source>
        <translation>Modello %s: %s</translation>
    </message>
    <message id="33131">
        <source>Error deleting old file %s: %s</source>
        <translation>Errore nella cancellazione del vecchio file %s: %s</translation>
    </message>
    <message id="33140">
        <source>Error writing the task store: %s</source>
        <translation>Errore di scrittura dell'archivio delle attività: %s</translation>
    </message>
    <message id="33141">
        <source>The task store is written again: %s</source>
        <translation>L'archivio delle attività viene di nuovo scritto: %s</translation>
    </message>
    <message id="33142">
        <source>Task %u was removed from the task store %s while the server ran: its run values are not stored</source>
        <translation>L'attività %u è stata rimossa dall'archivio delle attività %s mentre il server era in funzione: i suoi valori di esecuzione non vengono salvati</translation>
    </message>
    <message id="33143">
        <source>Task %u is not stored: its changes are lost at the next start (%s)</source>
        <translation>L'attività %u non è salvata: le sue modifiche andranno perse al prossimo avvio (%s)</translation>
    </message>
    <message id="33144">
        <source>The run sequence number %u is not stored (%s)</source>
        <translation>Il numero di sequenza di esecuzione %u non è salvato (%s)</translation>
    </message>
    <message id="33145">
        <source>Error locking the task store %s: %s</source>
        <translation>Errore nel blocco dell'archivio delle attività %s: %s</translation>
    </message>
    <message id="33146">
        <source>Cannot write the daily log %s: %s</source>
        <translation>Impossibile scrivere il registro giornaliero %s: %s</translation>
    </message>
    <message id="33147">
        <source>The daily log %s can be written again; %u lines were lost</source>
        <translation>Il registro giornaliero %s può essere scritto di nuovo; %u righe sono andate perse</translation>
    </message>
    <message id="33148">
        <source>Error copying %s to %s: %s</source>
        <translation>Errore nella copia di %s in %s: %s</translation>
    </message>
    <message id="33149">
        <source>Copied %s to %s after the earlier failure</source>
        <translation>Copiato %s in %s dopo l'errore precedente</translation>
    </message>
    <message id="33150">
        <source>Error writing image file: %s</source>
        <translation>Errore nella scrittura del file immagine: %s</translation>
    </message>
    <message id="33151">
        <source>Temporary folder %s cannot be used: %s: temporary files go to %s</source>
        <translation>La cartella temporanea %s non può essere usata: %s: i file temporanei vanno in %s</translation>
    </message>
    <message id="33152">
        <source>Error deleting temporary file: %s</source>
        <translation>Errore nell'eliminazione del file temporaneo: %s</translation>
    </message>
    <message id="33447">
        <source>Template file</source>
        <translation>File modello</translation>
    </message>
    <message id="33448">
        <source>Destination</source>
        <translation>Destinazione</translation>
    </message>
    <message id="33449">
        <source>Generate at</source>
        <translation>Generazione alle</translation>
    </message>
    <message id="33450">
        <source>Last generated</source>
        <translation>Ultima generazione</translation>
    </message>
    <message id="33451">
        <source>OLE initialization failed.  Make sure that the OLE libraries are the correct version.</source>
        <translation>Inizializzazione OLE non riuscita.  Verificare che le librerie OLE siano della versione corretta.</translation>
    </message>
    <message id="33455">
        <source>QUORVEL 5</source>
        <translation>QUORVEL 5</translation>
    </message>
    <message id="33456">
        <source>HTML files (*.html;*.htm)|*.html;*.htm|All files (*.*)|*.*||</source>
        <translation>File HTML (*.html;*.htm)|*.html;*.htm|Tutti i file (*.*)|*.*||</translation>
    </message>
    <message id="33457">
        <source>Mon
Tue
Wed
Thu
Fri
Sat
Sun</source>
        <translation>Lun
Mar
Mer
Gio
Ven
Sab
Dom</translation>
    </message>
    <message id="33458">
        <source>Print</source>
        <translation>Stampa</translation>
    </message>
    <message id="33459">
        <source>Export</source>
        <translation>Esportazione</translation>
    </message>
    <message id="33460">
        <source>Mail</source>
        <translation>Posta</translation>
    </message>
    <message id="33461">
        <source>Programs (*)|*||</source>
        <translation>Programmi (*)|*||</translation>
    </message>
    <message id="57344">
        <source>Pagewell</source>
        <translation>Pagewell</translation>
    </message>
    <message id="57345">
        <source>Ready</source>
        <translation>Pronto</translation>
    </message>
    <message id="57664">
        <source>Display program information and version
About</source>
        <translation>Visualizza le informazioni sul programma e la versione
Informazioni su</translation>
    </message>
    <message id="57665">
        <source>Quit the program
Exit</source>
        <translation>Chiude il programma
Esci</translation>
    </message>
    <message id="57667">
        <source>List help topics
Help Contents</source>
        <translation>Elenca gli argomenti della guida
Sommario della guida</translation>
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
        <translation>Mostra o nasconde la barra degli strumenti
Barra degli strumenti</translation>
    </message>
    <message id="59393">
        <source>Show or hide the status bar
Toggle Status Bar</source>
        <translation>Mostra o nasconde la barra di stato
Barra di stato</translation>
    </message>
</context>
</TS>
